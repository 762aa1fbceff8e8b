// The model's services that need the Qt event loop: the main thread, work
// off it, timers, and the desktop's file viewer and web browser.
#pragma once

#include <QObject>
#include <memory>
#include <mutex>
#include <string>

#include "menubar/services.h"

namespace zorv::menubarapp {

// Where posted tasks run: an object living on the main thread. Detach
// before the object goes away; later posts are dropped.
class PostTarget {
 public:
  explicit PostTarget(QObject* object) : object_(object) {}
  void post(std::function<void()> task);
  void detach();

 private:
  std::mutex mu_;
  QObject* object_;
};

class QtExecutor : public menubar::Executor {
 public:
  explicit QtExecutor(std::shared_ptr<PostTarget> target) : target_(std::move(target)) {}
  void post(std::function<void()> task) override { target_->post(std::move(task)); }
  // Runs on Qt's global thread pool, which the application waits for at exit.
  void detach(std::function<void()> work) override;
  // Must be called on the main thread, as must the timer's destruction.
  std::unique_ptr<menubar::RepeatingTimer> repeat(std::chrono::milliseconds interval,
                                                  std::function<void()> fire) override;

 private:
  std::shared_ptr<PostTarget> target_;
};

// Opens the folder that holds the file: a desktop-neutral file viewer cannot
// be asked to select one file.
class DesktopFileViewer : public menubar::FileViewer {
 public:
  void reveal(const std::string& path) override;
};

// Opens url with the desktop's default handler; false when none took it.
bool openUrl(const std::string& url);

}  // namespace zorv::menubarapp
