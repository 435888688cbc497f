#pragma once

// The window module's web content: a QWebEngineView on an in-memory profile
// showing the embedded page from the "crateblossom" URL scheme, and the
// command bridge the page reaches as `window.crateblossom`.
//
// The bridge: a QWebChannel carries one object, "bridge", with a slot
// invoke(call_id, name, args_json) and two signals, answered(call_id, ok,
// text) and event(name, payload_json). A script injected before the page's
// own scripts (qwebchannel.js plus a small boot script) wraps that into
//
//   window.crateblossom.invoke(name, argsJson?) -> Promise<resultJson>
//       (rejects with an Error whose message is the error string)
//   window.crateblossom.onEvent(callback(eventName, payloadJson)) -> unsubscribe
//
// Calls made before the channel is up wait for it.

#include <QObject>
#include <QString>
#include <QWebEngineUrlSchemeHandler>

#include "shell/qt/window_module.hpp"

namespace cb_shell {

// The scheme and host the page is served from: crateblossom://app/index.html.
inline constexpr const char* content_scheme = "crateblossom";
inline constexpr const char* content_host = "app";

// What the page's script sees of the shell.
class Bridge : public QObject {
  Q_OBJECT
 public:
  explicit Bridge(CommandInvoker invoke, QObject* parent = nullptr) : QObject(parent), m_invoke(std::move(invoke)) {}

 public Q_SLOTS:
  void invoke(const QString& call_id, const QString& name, const QString& args_json);

 Q_SIGNALS:
  void answered(const QString& call_id, bool ok, const QString& text);
  void event(const QString& name, const QString& payload_json);

 private:
  CommandInvoker m_invoke;
};

// Serves the embedded page, script and stylesheet; everything else is "not found".
class ContentSchemeHandler : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
 public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
  void requestStarted(QWebEngineUrlRequestJob* job) override;
};

}  // namespace cb_shell
