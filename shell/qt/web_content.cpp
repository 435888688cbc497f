#include "shell/qt/web_content.hpp"

#include <QApplication>
#include <QBuffer>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QFile>
#include <QMenu>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QPointer>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QUrl>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEngineContextMenuRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineView>

#include <optional>

#ifdef CB_HAVE_WEB_ASSETS
#include "web/web_assets.hpp"
#endif

namespace cb_shell {

namespace {

QUrl start_url() {
  QUrl url;
  url.setScheme(QString::fromLatin1(content_scheme));
  url.setHost(QString::fromLatin1(content_host));
  url.setPath(QStringLiteral("/index.html"));
  return url;
}

std::optional<QByteArray> asset_bytes(const QString& path) {
#ifdef CB_HAVE_WEB_ASSETS
  const QByteArray utf8 = path.toUtf8();
  auto bytes = web::web_asset(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
  if (!bytes) return std::nullopt;
  return QByteArray(reinterpret_cast<const char*>(bytes->data()), static_cast<qsizetype>(bytes->size()));
#else
  // Until the built web content is linked in, a small page that shows the
  // state and exercises the bridge stands in for it.
  QFile file(QStringLiteral(":/cb_placeholder/") + path);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  return file.readAll();
#endif
}

QByteArray mime_type(const QString& path) {
#ifdef CB_HAVE_WEB_ASSETS
  const QByteArray utf8 = path.toUtf8();
  const std::string_view type =
      web::web_content_type(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
  return QByteArray(type.data(), static_cast<qsizetype>(type.size()));
#endif
  if (path.endsWith(QLatin1String(".html"))) return "text/html";
  if (path.endsWith(QLatin1String(".js")) || path.endsWith(QLatin1String(".mjs"))) return "text/javascript";
  if (path.endsWith(QLatin1String(".css"))) return "text/css";
  if (path.endsWith(QLatin1String(".svg"))) return "image/svg+xml";
  if (path.endsWith(QLatin1String(".png"))) return "image/png";
  if (path.endsWith(QLatin1String(".json"))) return "application/json";
  return "application/octet-stream";
}

QString read_resource(const QString& name) {
  QFile file(name);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(file.readAll());
}

// Registers the scheme once. It must happen before the first web engine
// object exists, which is why the module does it itself right before creating
// the profile.
void register_scheme() {
  static const bool registered = [] {
    QWebEngineUrlScheme scheme(content_scheme);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    // Secure so the page gets a secure context (the clipboard API needs one);
    // CORS-enabled so module scripts load from it.
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
    QWebEngineUrlScheme::registerScheme(scheme);
    return true;
  }();
  (void)registered;
}

// On a display that offers no OpenGL (an X server without GLX or EGL, as in
// some remote-desktop and virtual-machine sessions) the web view cannot get a
// GPU scene graph and would take the whole program down; it draws in software
// there instead. Decided once, before the first web engine object exists. A
// backend chosen by the person (QT_QUICK_BACKEND) is left alone.
void choose_scene_graph() {
  static const bool chosen = [] {
    if (qEnvironmentVariableIsSet("QT_QUICK_BACKEND")) return true;
    QOpenGLContext probe;
    if (probe.create()) {
      QOffscreenSurface surface;
      surface.setFormat(probe.format());
      surface.create();
      if (surface.isValid() && probe.makeCurrent(&surface)) {
        probe.doneCurrent();
        return true;
      }
    }
    qWarning("no OpenGL context can be had on this display; the window draws in software");
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    return true;
  }();
  (void)chosen;
}

// Remembers when the person last pressed a key or a mouse button in the view,
// so that a navigation can be told from one a script started on its own.
class UserInputClock : public QObject {
 public:
  explicit UserInputClock(QWidget* view) : QObject(view), m_view(view) { qApp->installEventFilter(this); }
  ~UserInputClock() override { qApp->removeEventFilter(this); }

  // True when the person acted in the view within the last moment.
  bool recent() const { return m_last.isValid() && m_last.elapsed() <= gesture_window_ms; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    switch (event->type()) {
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonRelease:
      case QEvent::KeyPress:
      case QEvent::KeyRelease:
      case QEvent::TouchBegin:
      case QEvent::TouchEnd:
        if (auto* widget = qobject_cast<QWidget*>(watched);
            widget != nullptr && m_view != nullptr && (widget == m_view || m_view->isAncestorOf(widget))) {
          m_last.start();
        }
        break;
      default:
        break;
    }
    return false;
  }

 private:
  static constexpr qint64 gesture_window_ms = 2000;
  QPointer<QWidget> m_view;
  QElapsedTimer m_last;
};

// Keeps the page on its own content: the bridge must never be offered to
// anything else. Links to the web open in the default browser instead.
class ContentPage : public QWebEnginePage {
 public:
  ContentPage(QWebEngineProfile* profile, LinkOpener open_link, const UserInputClock& input, QObject* parent)
      : QWebEnginePage(profile, parent), m_open_link(std::move(open_link)), m_input(input) {}

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override {
    if (url.scheme() == QLatin1String(content_scheme) && url.host() == QLatin1String(content_host)) return true;
    // The engine reports a script's own `location.href = …` as a link click
    // too; only one that follows the person's click or key press opens the
    // browser.
    if (is_main_frame && type == NavigationTypeLinkClicked && m_input.recent() &&
        (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http"))) {
      m_open_link(url.toString(QUrl::FullyEncoded));
    }
    return false;
  }

  // New windows (target=_blank, window.open) are never created here.
  QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }

 private:
  LinkOpener m_open_link;
  const UserInputClock& m_input;
};

class WebContentImpl final : public WebContent {
 public:
  WebContentImpl(QWidget* parent, CommandInvoker invoke, LinkOpener open_link) {
    register_scheme();
    choose_scene_graph();
    // An in-memory profile: the page keeps no cache, cookies or storage on
    // disk, and its state lives as long as the process.
    auto* profile = new QWebEngineProfile(parent);
    profile->installUrlSchemeHandler(content_scheme, new ContentSchemeHandler(profile));

    QWebEngineScript boot;
    boot.setName(QStringLiteral("crateblossom-bridge"));
    boot.setInjectionPoint(QWebEngineScript::DocumentCreation);
    boot.setWorldId(QWebEngineScript::MainWorld);
    boot.setRunsOnSubFrames(false);
    boot.setSourceCode(read_resource(QStringLiteral(":/qtwebchannel/qwebchannel.js")) + QLatin1Char('\n') +
                       read_resource(QStringLiteral(":/cb_bridge/bridge_boot.js")));
    profile->scripts()->insert(boot);

    m_view = new QWebEngineView(parent);
    auto* input = new UserInputClock(m_view);
    auto* page = new ContentPage(profile, std::move(open_link), *input, m_view);
    m_bridge = new Bridge(std::move(invoke), page);
    auto* channel = new QWebChannel(page);
    channel->registerObject(QStringLiteral("bridge"), m_bridge);
    page->setWebChannel(channel);
    // Until the page has painted, the view shows the window's background
    // (the page's own) rather than white.
    page->setBackgroundColor(parent->palette().color(QPalette::Window));
    m_view->setPage(page);
    // No browser menu (back, reload, inspect) over the page; text fields get
    // the editing menu so a shop address or code can be pasted with the mouse.
    m_view->setContextMenuPolicy(Qt::CustomContextMenu);
    QObject::connect(m_view, &QWidget::customContextMenuRequested, m_view,
                     [view = m_view](const QPoint& at) { show_editing_menu(view, at); });
    // A renderer that crashed or was killed leaves a blank view, and the
    // engine does not give a new one the bridge: the window's process ends
    // with its own status, and its tray starts it again.
    QObject::connect(page, &QWebEnginePage::renderProcessTerminated, page,
                     [](QWebEnginePage::RenderProcessTerminationStatus status, int code) {
                       if (status == QWebEnginePage::NormalTerminationStatus) return;
                       qWarning("the page's renderer ended (exit code %d); the window starts again", code);
                       QCoreApplication::exit(renderer_lost_status);
                     });
    m_view->load(start_url());
  }

  static void show_editing_menu(QWebEngineView* view, const QPoint& at) {
    if (view == nullptr) return;
    const QWebEngineContextMenuRequest* request = view->lastContextMenuRequest();
    if (request == nullptr || !request->isContentEditable()) return;
    auto* menu = new QMenu(view);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QWebEnginePage* page = view->page();
    for (const auto action : {QWebEnginePage::Cut, QWebEnginePage::Copy, QWebEnginePage::Paste}) {
      menu->addAction(page->action(action));
    }
    menu->addSeparator();
    menu->addAction(page->action(QWebEnginePage::SelectAll));
    menu->popup(view->mapToGlobal(at));
  }

  QWidget* widget() override { return m_view; }

  void deliver_event(const QString& name, const QString& payload_json) override {
    if (m_bridge) Q_EMIT m_bridge->event(name, payload_json);
  }

  void discard() override {
    QWebEnginePage* page = m_view != nullptr ? m_view->page() : nullptr;
    if (page == nullptr || page->isVisible()) return;
    // The engine discards only a frozen page, and only one it recommends for
    // discarding.
    if (page->lifecycleState() == QWebEnginePage::LifecycleState::Active) {
      page->setLifecycleState(QWebEnginePage::LifecycleState::Frozen);
    }
    if (page->recommendedState() == QWebEnginePage::LifecycleState::Discarded) {
      page->setLifecycleState(QWebEnginePage::LifecycleState::Discarded);
    }
    // Frozen at least: the page runs no script and asks for nothing until it
    // is shown again.
    qInfo("the closed window's page is %s",
          page->lifecycleState() == QWebEnginePage::LifecycleState::Discarded ? "discarded" : "frozen");
  }

  void restore() override {
    QWebEnginePage* page = m_view != nullptr ? m_view->page() : nullptr;
    if (page == nullptr || page->lifecycleState() == QWebEnginePage::LifecycleState::Active) return;
    page->setLifecycleState(QWebEnginePage::LifecycleState::Active);
  }

 private:
  QPointer<QWebEngineView> m_view;
  QPointer<Bridge> m_bridge;
};

}  // namespace

void Bridge::invoke(const QString& call_id, const QString& name, const QString& args_json) {
  QPointer<Bridge> self(this);
  m_invoke(name, args_json, [self, call_id](bool ok, const QString& text) {
    if (self) Q_EMIT self->answered(call_id, ok, text);
  });
}

void ContentSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  if (job->requestMethod() != "GET" || url.host() != QLatin1String(content_host)) {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  QString path = url.path();
  if (path.startsWith(QLatin1Char('/'))) path.remove(0, 1);
  if (path.isEmpty()) path = QStringLiteral("index.html");
  auto bytes = asset_bytes(path);
  if (!bytes) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  auto* buffer = new QBuffer(job);
  buffer->setData(*bytes);
  buffer->open(QIODevice::ReadOnly);
  job->reply(mime_type(path), buffer);
}

}  // namespace cb_shell

extern "C" Q_DECL_EXPORT cb_shell::WebContent* cb_create_web_content(QWidget* parent, cb_shell::CommandInvoker invoke,
                                                                     cb_shell::LinkOpener open_link) {
  return new cb_shell::WebContentImpl(parent, std::move(invoke), std::move(open_link));
}
