#include "menubar-app/menu_panel.h"

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QCursor>
#include <QFrame>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidgetAction>

namespace zorv::menubarapp {

using menubar::MenuRow;
using menubar::MenuViewState;
using menubar::RowKind;
using menubar::RowStyle;

namespace {

inline constexpr int kRowSpacing = 8;
inline constexpr int kPanelPadding = 10;
inline constexpr int kIconSize = 64;
// A wrapping row of the tray menu, inside the menu's own item margins.
inline constexpr int kTrayTextWidth = menubar::kPanelWidth - 2 * kPanelPadding;

QString qs(const std::string& s) { return QString::fromStdString(s); }
// Button and menu texts read "&" as a shortcut marker; titles are plain text.
QString plain(const std::string& s) { return qs(s).replace('&', "&&"); }

// A row's font in its style, from the font its widget or menu would use.
QFont rowFont(QFont font, RowStyle style) {
  if (style == RowStyle::kHeadline) {
    font.setBold(true);
    font.setPointSizeF(font.pointSizeF() + 1);
  } else if (style == RowStyle::kCaption) {
    font.setPointSizeF(std::max(7.0, font.pointSizeF() - 1));
  }
  return font;
}

void styleLabel(QLabel* label, RowStyle style) {
  // Relay and command output is text, never markup.
  label->setTextFormat(Qt::PlainText);
  if (style == RowStyle::kCaption) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, palette.color(QPalette::PlaceholderText));
    label->setPalette(palette);
  }
  label->setFont(rowFont(label->font(), style));
}

}  // namespace

QIcon statusIcon(const std::string& symbol) {
  QPixmap pixmap(kIconSize, kIconSize);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  const bool filled = symbol == menubar::kSymbolConnected;
  const QColor ink(40, 40, 40);
  QRectF frame(4, 10, kIconSize - 8, kIconSize - 20);
  p.setPen(QPen(ink, 5));
  p.setBrush(filled ? QBrush(ink) : Qt::NoBrush);
  p.drawRoundedRect(frame, 8, 8);
  // The prompt, in the colour that stands out from the frame's inside.
  p.setPen(QPen(filled ? QColor(Qt::white) : ink, 5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.drawPolyline(QPolygonF({QPointF(16, 24), QPointF(26, 32), QPointF(16, 40)}));
  p.drawLine(QPointF(31, 41), QPointF(44, 41));
  p.end();
  return QIcon(pixmap);
}

MenuPanel::MenuPanel(const MenuViewState& initial, ActionHandler on_action) : view_(initial) {
  setWindowTitle(qs(initial.label_title));
  setFixedWidth(menubar::kPanelWidth);
  auto* layout = new QVBoxLayout(this);
  layout->setSpacing(kRowSpacing);
  layout->setContentsMargins(kPanelPadding, kPanelPadding, kPanelPadding, kPanelPadding);
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    const MenuRow& r = initial.rows[i];
    QWidget* w = nullptr;
    switch (r.kind) {
      case RowKind::kText: {
        auto* label = new QLabel;
        styleLabel(label, r.style);
        label->setWordWrap(r.wraps);
        w = label;
        break;
      }
      case RowKind::kDivider: {
        auto* line = new QFrame;
        line->setFrameShape(QFrame::HLine);
        line->setFrameShadow(QFrame::Sunken);
        w = line;
        break;
      }
      case RowKind::kButton: {
        auto* button = new QPushButton;
        QObject::connect(button, &QPushButton::clicked, this,
                         [this, i, on_action] { on_action(view_.rows[i].action, false); });
        w = button;
        break;
      }
      case RowKind::kToggle: {
        auto* toggle = new QCheckBox;
        // clicked, not toggled: only the user's switching is an action.
        QObject::connect(toggle, &QCheckBox::clicked, this,
                         [this, i, on_action](bool checked) { on_action(view_.rows[i].action, checked); });
        w = toggle;
        break;
      }
    }
    layout->addWidget(w, 0, Qt::AlignLeft);
    if (r.kind == RowKind::kDivider || r.wraps) layout->setAlignment(w, Qt::Alignment());
    rows_[i] = w;
  }
  render(initial);
}

void MenuPanel::closeEvent(QCloseEvent* event) {
  if (closing_allowed_) {
    event->accept();
    return;
  }
  event->ignore();
  showMinimized();
}

void MenuPanel::render(const MenuViewState& view) {
  view_ = view;
  setWindowIcon(statusIcon(view.label_symbol));
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    const MenuRow& r = view.rows[i];
    QWidget* w = rows_[i];
    if (auto* label = qobject_cast<QLabel*>(w)) label->setText(qs(r.title));
    if (auto* button = qobject_cast<QPushButton*>(w)) button->setText(plain(r.title));
    if (auto* toggle = qobject_cast<QCheckBox*>(w)) {
      toggle->setText(plain(r.title));
      toggle->setChecked(r.checked);
    }
    w->setEnabled(r.enabled);
    w->setVisible(r.visible);
  }
  // The height follows the content at the fixed width.
  adjustSize();
}

TrayMenu::TrayMenu(const MenuViewState& initial, ActionHandler on_action) : view_(initial) {
  for (std::size_t i = 0; i < actions_.size(); ++i) {
    const MenuRow& r = initial.rows[i];
    QAction* action = nullptr;
    if (r.kind == RowKind::kDivider) {
      action = menu_.addSeparator();
    } else if (r.wraps) {
      // A menu entry never wraps its text; a label within the panel's width does.
      auto* label = new QLabel;
      styleLabel(label, r.style);
      label->setWordWrap(true);
      label->setFixedWidth(kTrayTextWidth);
      label->setContentsMargins(kPanelPadding, kRowSpacing / 2, kPanelPadding, kRowSpacing / 2);
      auto* wrapped = new QWidgetAction(&menu_);
      wrapped->setDefaultWidget(label);
      menu_.addAction(wrapped);
      action = wrapped;
    } else {
      action = menu_.addAction(QString());
      // The menu's entries are shown greyed alike; the font still tells the
      // headline and the captions apart, as in the panel.
      if (r.kind == RowKind::kText) action->setFont(rowFont(menu_.font(), r.style));
    }
    if (r.kind == RowKind::kToggle) action->setCheckable(true);
    if (r.kind == RowKind::kButton || r.kind == RowKind::kToggle) {
      QObject::connect(action, &QAction::triggered, &menu_,
                       [this, i, on_action](bool checked) { on_action(view_.rows[i].action, checked); });
    }
    actions_[i] = action;
  }
  tray_.setContextMenu(&menu_);
  // A plain click opens the same menu.
  QObject::connect(&tray_, &QSystemTrayIcon::activated, &menu_, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger) menu_.popup(QCursor::pos());
  });
  render(initial);
}

void TrayMenu::render(const MenuViewState& view) {
  view_ = view;
  tray_.setIcon(statusIcon(view.label_symbol));
  tray_.setToolTip(qs(view.label_title));
  for (std::size_t i = 0; i < actions_.size(); ++i) {
    const MenuRow& r = view.rows[i];
    QAction* action = actions_[i];
    if (r.kind != RowKind::kDivider) action->setText(plain(r.title));
    if (auto* wrapped = qobject_cast<QWidgetAction*>(action)) {
      if (auto* label = qobject_cast<QLabel*>(wrapped->defaultWidget())) label->setText(qs(r.title));
    }
    if (r.kind == RowKind::kToggle) action->setChecked(r.checked);
    // Text rows are shown greyed, as information.
    action->setEnabled(r.enabled && r.kind != RowKind::kText);
    action->setVisible(r.visible);
  }
}

}  // namespace zorv::menubarapp
