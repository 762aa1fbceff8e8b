// Starting the application at login. On Linux desktops that is an XDG
// autostart entry: a .desktop file in $XDG_CONFIG_HOME/autostart.
#pragma once

#include <string>

#include "menubar/services.h"

namespace zorv::menubar {

inline constexpr std::string_view kAutostartFileName = "com.vantrel.zorv.parent.desktop";
inline constexpr std::string_view kAutostartName = "ZORV Parent";

class XdgAutostartLoginItem : public LoginItem {
 public:
  // program: the application's executable, started at login.
  explicit XdgAutostartLoginItem(std::string program) : program_(std::move(program)) {}

  // The entry exists and is not marked Hidden=true.
  bool enabled() const override;
  // Writes the entry atomically, creating the autostart folder. Throws Error
  // when the folder cannot be found or written, or the program path cannot
  // be written into an entry.
  void enable() override;
  // Removes the entry; no entry is no failure. Throws PathError.
  void disable() override;

  // $XDG_CONFIG_HOME (when absolute) or $HOME/.config, plus
  // "autostart/com.vantrel.zorv.parent.desktop". Throws Error when neither
  // is set.
  static std::string entryPath();
  // The entry's text for program.
  static std::string entryText(const std::string& program);

 private:
  std::string program_;
};

}  // namespace zorv::menubar
