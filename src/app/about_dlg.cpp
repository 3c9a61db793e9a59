#include "about_dlg.h"

#include <QLabel>
#include <QPushButton>

#include "app_icon.h"
#include "dialog_units.h"

namespace {

QLabel* AddText(QDialog& dialog, const QString& text, const QRect& place) {
  auto* label = new QLabel(text, &dialog);
  label->setTextFormat(Qt::PlainText);  // shown as written, never as markup
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  label->setGeometry(place);
  return label;
}

}  // namespace

CAboutDlg::CAboutDlg(QWidget* owner) : QDialog(owner) {
  setObjectName(QStringLiteral("IDD_ABOUT"));
  setWindowTitle(QStringLiteral("关于Pixtrim"));
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  setModal(true);

  const DialogUnits units(font());
  setFixedSize(units.Size(157, 77));

  // The icon keeps its natural 32 pixels; its 20-unit place only sets its corner.
  auto* icon = new QLabel(this);
  icon->setObjectName(QStringLiteral("IDI_APP"));
  icon->setPixmap(AppIcon().pixmap(32, 32));
  icon->setGeometry(QRect(units.Rect(14, 14, 20, 20).topLeft(), QSize(32, 32)));

  AddText(*this, QStringLiteral("Pixtrim，" PIXTRIM_ABOUT_VERSION " 版"), units.Rect(42, 14, 83, 8));
  AddText(*this, QStringLiteral("版权所有 (C) 2026"), units.Rect(42, 47, 77, 8));

  auto* ok = new QPushButton(QStringLiteral("确定"), this);
  ok->setObjectName(QStringLiteral("IDOK"));
  ok->setGeometry(units.Rect(77, 59, 50, 14));
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);

  AddText(*this, QStringLiteral("Pixtrim 项目"), units.Rect(43, 25, 56, 8));
  // An address is wider than 57 units; the line is given room up to the margin.
  AddText(*this, QStringLiteral("pixtrim@example.org"), units.Rect(42, 36, 105, 8));
}
