/*
 * Gives the whole application one light blue look: the Fusion style, then a palette for window,
 * text, button, selection and tooltip colours, then a style sheet for group boxes, tabs, line
 * edits and tool buttons.
 */
#include "app/sky_style.h"

#include <QApplication>
#include <QPalette>
#include <QStyleFactory>

namespace sz::app {

void ApplySkyStyle(QApplication& app) {
  // When the Fusion style cannot be created the current style stays, and the palette and style
  // sheet are still applied over it.
  if (QStyle* fusion = QStyleFactory::create("Fusion")) app.setStyle(fusion);
  QPalette p;
  p.setColor(QPalette::Window, QColor(0xe3, 0xf1, 0xfc));
  p.setColor(QPalette::WindowText, QColor(0x12, 0x2b, 0x45));
  p.setColor(QPalette::Base, Qt::white);
  p.setColor(QPalette::AlternateBase, QColor(0xf0, 0xf8, 0xff));
  // Text and WindowText share one colour, as do ButtonText and ToolTipText, so all text on the
  // window reads alike.
  p.setColor(QPalette::Text, QColor(0x12, 0x2b, 0x45));
  p.setColor(QPalette::Button, QColor(0xd2, 0xe8, 0xfa));
  p.setColor(QPalette::ButtonText, QColor(0x12, 0x2b, 0x45));
  p.setColor(QPalette::Highlight, QColor(0x3a, 0x8e, 0xe0));
  p.setColor(QPalette::HighlightedText, Qt::white);
  p.setColor(QPalette::ToolTipBase, QColor(0xfa, 0xfd, 0xff));
  p.setColor(QPalette::ToolTipText, QColor(0x12, 0x2b, 0x45));
  app.setPalette(p);
  // The style sheet is applied after the palette and takes precedence over it for the widgets it
  // names; its selection colour repeats the Highlight colour so line edits match the rest of the
  // window.
  app.setStyleSheet(QStringLiteral(R"(
QGroupBox {
  border: 1px solid #8fbbe6; border-radius: 4px; margin-top: 8px;
  background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #f4faff, stop:1 #e1effb);
}
QGroupBox::title { subcontrol-origin: margin; left: 8px; padding: 0 3px; color: #1d4f86; }
QTabWidget::pane { border: 1px solid #8fbbe6; background: #f7fbff; top: -1px; }
QTabBar::tab {
  background: #d7eafb; border: 1px solid #8fbbe6; border-bottom: none;
  padding: 3px 8px; margin-right: 1px; border-top-left-radius: 3px; border-top-right-radius: 3px;
}
QTabBar::tab:selected { background: #f7fbff; }
QTabBar::tab:hover:!selected { background: #e7f3fd; }
QLineEdit, QPlainTextEdit {
  background: white; border: 1px solid #9cc3ea; border-radius: 2px;
  selection-background-color: #3a8ee0;
}
QLineEdit:focus, QPlainTextEdit:focus { border: 1px solid #3a8ee0; }
QToolButton {
  border: 1px solid #8fbbe6; border-radius: 4px;
  background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #ffffff, stop:1 #cfe5fa);
}
QToolButton:hover { background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #ffffff, stop:1 #b9dbf8); }
QToolButton:pressed { background: #a9d0f5; }
)"));
}

}  // namespace sz::app
