#pragma once
// KqtuCallbackSlotConnector: a typed callback of the foundation (KuCallbackSource<T>) as the Qt signal
// callback(KuVariant,KuVariant*), so that a Qt slot hears the notifications of a device object.
//
// The callback's record (sender and payload) travels as a copy inside the first KuVariant; the slot
// may put a result into the second, which becomes the callback's return value (converted to
// T::tResult). A slot that leaves the result empty makes the callback return T::tResult's default.
// For a callback without result (KuEmpty) a filled result is a KuVariant conversion error that the
// code that fired the callback receives.
//
// The result lives on the stack of the emission, so the slot must run inside it: the signal is
// always connected directly, whatever the receiver's thread.

#include "foundation/core/kucallback.h"
#include "foundation/variants/kuvariant.h"

#include <QMetaType>
#include <QObject>

#include <memory>

Q_DECLARE_METATYPE(KuVariant)

class KqtuCallbackSlotConnector : public QObject
{
    Q_OBJECT

public:
    // Holds an endpoint of any callback type, so that the connector can own it.
    class BaseEndpoint
    {
    public:
        virtual ~BaseEndpoint() = default;

    protected:
        BaseEndpoint() = default;
        BaseEndpoint(const BaseEndpoint&) = delete;
        BaseEndpoint& operator=(const BaseEndpoint&) = delete;
    };

    // The sink registered with one source: turns each of its callbacks into the connector's signal.
    template <class T>
    class Endpoint : public BaseEndpoint, public KuCallbackSink<T>
    {
    public:
        using tResult = typename T::tResult;

        Endpoint(KuCallbackSource<T>* source, KqtuCallbackSlotConnector* connector);
        // ~KuCallbackSink takes the registration away from the source (when it still exists).

        tResult onCallback(const T& record) override;

    private:
        KqtuCallbackSlotConnector* const m_connector;
    };

    // No parent and no endpoint. The first construction in the process registers "KuVariant".
    KqtuCallbackSlotConnector();
    ~KqtuCallbackSlotConnector() override;

    // Unbinds (drops the endpoint and every connection of this object's signals), then binds the
    // source's callbacks to the receiver's slot when all three are given. `slot` is encoded as
    // Qt's SLOT() macro encodes it, e.g. SLOT(slotLutChanged(KuVariant,KuVariant*)). A null source
    // only unbinds.
    template <class T>
    void connect(KuCallbackSource<T>* source, QObject* receiver, const char* slot);

    // The Qt meta-type number of "KuVariant"; registers it on the first call.
    static int kuVariantMetaTypeId();

signals:
    // fc_params: a copy of the callback's record; fp_returns: the result, empty on entry.
    void callback(const KuVariant& fc_params, KuVariant* fp_returns);

private:
    // Drops the endpoint and disconnects every signal of this object.
    void unbind();
    // Connects the callback signal to the receiver's slot, always directly.
    void connectSignal(QObject* receiver, const char* slot);

    std::unique_ptr<BaseEndpoint> m_endpoint;
};

// ---- template definitions ----

template <class T>
KqtuCallbackSlotConnector::Endpoint<T>::Endpoint(KuCallbackSource<T>* source,
                                                 KqtuCallbackSlotConnector* connector)
    : m_connector(connector)
{
    source->connect(this);
}

template <class T>
typename KqtuCallbackSlotConnector::Endpoint<T>::tResult
KqtuCallbackSlotConnector::Endpoint<T>::onCallback(const T& record)
{
    KuVariant result;
    const KuVariant params{record};
    // The slot may delete the connector (and with it this endpoint): nothing of `this` is touched
    // after the emission.
    emit m_connector->callback(params, &result);
    if (result.isEmpty())
        return tResult{};
    return result.get<tResult>();
}

template <class T>
void KqtuCallbackSlotConnector::connect(KuCallbackSource<T>* source, QObject* receiver, const char* slot)
{
    unbind();
    if (!source || !receiver || !slot)
        return;
    connectSignal(receiver, slot);
    m_endpoint = std::make_unique<Endpoint<T>>(source, this);
}
