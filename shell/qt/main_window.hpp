#pragma once

// The one window, labelled "main": created hidden at setup, its web content
// created the first time it is shown. Closing it only hides it; the web
// content and its state stay until the process ends.

#include <QLibrary>
#include <QWidget>

#include "shell/qt/window_module.hpp"

class QCloseEvent;
class QVBoxLayout;

namespace cb_shell {

struct WindowGeometry {
  static constexpr int width = 480;
  static constexpr int height = 680;
  static constexpr int min_width = 380;
  static constexpr int min_height = 480;
};

class MainWindow : public QWidget {
  Q_OBJECT
 public:
  MainWindow(CommandInvoker invoke, LinkOpener open_link);

  // Shows the window, un-minimises it, raises it and gives it keyboard focus.
  void bring_to_front();

  // Loads the window module and creates the web content, once. Shown windows
  // need it; a hidden start never calls it unless asked to preload.
  void ensure_content();
  bool has_content() const { return m_content != nullptr; }

  // Sends an event to the page, if the page exists yet (it asks for the
  // current state itself when it loads).
  void deliver_event(const QString& name, const QString& payload_json);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void show_load_failure(const QString& why);

  CommandInvoker m_invoke;
  LinkOpener m_open_link;
  QVBoxLayout* m_layout = nullptr;
  // Kept loaded for the life of the process: the web content's code lives in it.
  QLibrary m_module;
  bool m_content_tried = false;
  WebContent* m_content = nullptr;
};

}  // namespace cb_shell
