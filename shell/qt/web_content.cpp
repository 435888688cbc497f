#include "shell/qt/web_content.hpp"

#include <QBuffer>
#include <QDesktopServices>
#include <QFile>
#include <QPointer>
#include <QUrl>
#include <QVBoxLayout>
#include <QWebChannel>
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

// Keeps the page on its own content: the bridge must never be offered to
// anything else. Links to the web open in the default browser instead.
class ContentPage : public QWebEnginePage {
 public:
  ContentPage(QWebEngineProfile* profile, LinkOpener open_link, QObject* parent)
      : QWebEnginePage(profile, parent), m_open_link(std::move(open_link)) {}

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override {
    if (url.scheme() == QLatin1String(content_scheme) && url.host() == QLatin1String(content_host)) return true;
    if (is_main_frame && type == NavigationTypeLinkClicked &&
        (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http"))) {
      m_open_link(url.toString(QUrl::FullyEncoded));
    }
    return false;
  }

  // New windows (target=_blank, window.open) are never created here.
  QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }

 private:
  LinkOpener m_open_link;
};

class WebContentImpl final : public WebContent {
 public:
  WebContentImpl(QWidget* parent, CommandInvoker invoke, LinkOpener open_link) {
    register_scheme();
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
    auto* page = new ContentPage(profile, std::move(open_link), m_view);
    m_bridge = new Bridge(std::move(invoke), page);
    auto* channel = new QWebChannel(page);
    channel->registerObject(QStringLiteral("bridge"), m_bridge);
    page->setWebChannel(channel);
    m_view->setPage(page);
    m_view->setContextMenuPolicy(Qt::NoContextMenu);
    m_view->load(start_url());
  }

  QWidget* widget() override { return m_view; }

  void deliver_event(const QString& name, const QString& payload_json) override {
    if (m_bridge) Q_EMIT m_bridge->event(name, payload_json);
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
