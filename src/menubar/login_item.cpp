#include "menubar/login_item.h"

#include "platform/autostart.h"

namespace zorv::menubar {

std::string XdgAutostartLoginItem::entryPath() { return platform::autostartEntryPath(kAutostartFileName); }

std::string XdgAutostartLoginItem::entryText(const std::string& program) {
  return platform::autostartEntryText(kAutostartName, {program});
}

bool XdgAutostartLoginItem::enabled() const { return platform::autostartEntryEnabled(kAutostartFileName); }

void XdgAutostartLoginItem::enable() { platform::writeAutostartEntry(kAutostartFileName, kAutostartName, {program_}); }

void XdgAutostartLoginItem::disable() { platform::removeAutostartEntry(kAutostartFileName); }

}  // namespace zorv::menubar
