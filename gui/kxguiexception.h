#pragma once
// KxGuiException: an exception raised inside a Qt slot of the settings GUI, as the GUI hands it on
// to the object that reports it (the nearest slotHandleGuiException, the guiException signals of the
// panels and the settings widget). It keeps the text of the original exception, so the receiver
// shows "Class::method ..." and not the bare name of a standard exception class.
//
// Registered with Qt as "KxGuiException", so that it can travel through signals, slots and
// QMetaObject::invokeMethod (also queued: it is copyable and has an empty default).

#include "foundation/core/kxbase.h"

#include <QMetaType>

#include <exception>
#include <string>

class KxGuiException : public KxBase
{
public:
    // An empty text.
    KxGuiException();
    explicit KxGuiException(const std::string& message);
    // The text of any standard exception (its what()).
    KxGuiException(const std::exception& exception);
    KxGuiException(const KxGuiException& other) = default;
    KxGuiException& operator=(const KxGuiException& other) = default;
    ~KxGuiException() override;

    // The Qt meta-type number of "KxGuiException"; registers it on the first call.
    static int metaTypeId();
    // Logs "<method> exception <text>" at level W and returns the exception to hand on: how the
    // panels report what their own slots catch.
    static KxGuiException logged(const char* fp_method, const std::exception& fcr_exception);
};

Q_DECLARE_METATYPE(KxGuiException)
