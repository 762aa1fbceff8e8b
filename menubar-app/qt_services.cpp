#include "menubar-app/qt_services.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>

namespace zorv::menubarapp {

void PostTarget::post(std::function<void()> task) {
  std::lock_guard lock(mu_);
  if (!object_) return;
  QMetaObject::invokeMethod(object_, std::move(task), Qt::QueuedConnection);
}

void PostTarget::detach() {
  std::lock_guard lock(mu_);
  object_ = nullptr;
}

void QtExecutor::detach(std::function<void()> work) { QThreadPool::globalInstance()->start(std::move(work)); }

namespace {

class QtRepeatingTimer : public menubar::RepeatingTimer {
 public:
  QtRepeatingTimer(std::chrono::milliseconds interval, std::function<void()> fire) {
    timer_.setInterval(interval);
    QObject::connect(&timer_, &QTimer::timeout, std::move(fire));
    timer_.start();
  }

 private:
  QTimer timer_;
};

}  // namespace

std::unique_ptr<menubar::RepeatingTimer> QtExecutor::repeat(std::chrono::milliseconds interval,
                                                            std::function<void()> fire) {
  return std::make_unique<QtRepeatingTimer>(interval, std::move(fire));
}

void DesktopFileViewer::reveal(const std::string& path) {
  QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(QString::fromStdString(path)).absolutePath()));
}

bool openUrl(const std::string& url) { return QDesktopServices::openUrl(QUrl(QString::fromStdString(url))); }

}  // namespace zorv::menubarapp
