// ZORV Parent: the menu-bar application of the parent machine. It runs the
// `zorv` program of its installation, as the parent daemon and as short
// commands.
#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>
#include <iostream>

#include "core/error.h"
#include "core/version.h"
#include "menubar-app/app_shell.h"

namespace {

// The installed application runs from a bundle's Contents/MacOS and carries
// its program in Contents/Resources, where an update puts the new one; a
// build folder holds both side by side.
QString zorvProgram(const QString& app_dir) {
  QDir dir(app_dir);
  QDir contents(QDir::cleanPath(app_dir + "/.."));
  if (dir.dirName() == "MacOS" && contents.dirName() == "Contents") {
    return QDir::cleanPath(contents.path() + "/Resources/zorv");
  }
  return QDir::cleanPath(app_dir + "/zorv");
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QString::fromUtf8(zorv::menubar::kAppTitle.data(),
                                                     static_cast<qsizetype>(zorv::menubar::kAppTitle.size())));
  QApplication::setApplicationVersion(QString::fromUtf8(zorv::kProgramVersion.data(),
                                                        static_cast<qsizetype>(zorv::kProgramVersion.size())));
  QCommandLineParser parser;
  parser.setApplicationDescription(
      "The menu-bar application of a ZORV parent: starts `zorv parent run` (output appended to "
      "$XDG_STATE_HOME/ZORV/parent.log), shows its state and offers its actions.");
  parser.addHelpOption();
  parser.addVersionOption();
  parser.process(app);

  zorv::menubarapp::ShellOptions options;
  options.settings.binary = zorvProgram(QCoreApplication::applicationDirPath()).toStdString();
  if (!QFileInfo(QString::fromStdString(options.settings.binary)).isExecutable()) {
    std::cerr << "error: no zorv program at " << options.settings.binary
              << "; install ZORV Parent again, or in a build folder keep zorv-parent-app beside zorv\n";
    return 1;
  }
  options.settings.short_version = std::string(zorv::kProgramVersion.substr(1));
  options.logger = zorv::Logger(std::cerr, zorv::LogLevel::kInfo, zorv::LogFormat::kText);
  try {
    options.settings.log_dir = zorv::menubar::defaultLogDir();
    zorv::menubarapp::AppShell shell(std::move(options));
    shell.start();
    return QApplication::exec();
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << "\n";
    return 1;
  }
}
