#include "gui/kqtucallbackslotconnector.h"

KqtuCallbackSlotConnector::KqtuCallbackSlotConnector() : QObject(nullptr)
{
    kuVariantMetaTypeId();
}

KqtuCallbackSlotConnector::~KqtuCallbackSlotConnector()
{
    // The endpoint goes first, so that no callback reaches a half-destroyed QObject.
    m_endpoint.reset();
}

int KqtuCallbackSlotConnector::kuVariantMetaTypeId()
{
    static const int id = qRegisterMetaType<KuVariant>("KuVariant");
    return id;
}

void KqtuCallbackSlotConnector::unbind()
{
    m_endpoint.reset();
    QObject::disconnect(this, nullptr, nullptr, nullptr);
}

void KqtuCallbackSlotConnector::connectSignal(QObject* receiver, const char* slot)
{
    // The result pointer points into the emission's stack: a queued call would reach the slot after
    // the emission has ended. The slot runs in the thread that fires the callback.
    QObject::connect(this, SIGNAL(callback(KuVariant,KuVariant*)), receiver, slot, Qt::DirectConnection);
}
