// ZORV Parent: the menu-bar application of the parent machine. It runs the
// `zorv` program installed beside it, as the parent daemon and as short
// commands.
#include <QApplication>
#include <QCommandLineParser>
#include <QFileInfo>
#include <iostream>

#include "core/error.h"
#include "core/version.h"
#include "menubar-app/app_shell.h"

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
  options.settings.binary = (QCoreApplication::applicationDirPath() + "/zorv").toStdString();
  if (!QFileInfo(QString::fromStdString(options.settings.binary)).isExecutable()) {
    std::cerr << "error: no zorv program at " << options.settings.binary
              << "; install zorv-parent-app in the folder that holds zorv\n";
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
