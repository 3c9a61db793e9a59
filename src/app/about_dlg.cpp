#include "about_dlg.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app_icon.h"
#include "dialog_units.h"

namespace {

QLabel* AddText(QLayout& layout, const QString& text) {
  auto* label = new QLabel(text);
  label->setTextFormat(Qt::PlainText);  // shown as written, never as markup
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);  // a path or a command can be copied
  layout.addWidget(label);
  return label;
}

}  // namespace

// The version, the licence, and where to read more on this computer: the documentation the
// package installs and the command's own help.
CAboutDlg::CAboutDlg(QWidget* owner) : QDialog(owner) {
  setObjectName(QStringLiteral("IDD_ABOUT"));
  setWindowTitle(tr("关于Pixtrim"));
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  setModal(true);
  const DialogUnits units(font());

  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(units.X(14), units.Y(14), units.X(14), units.Y(7));
  layout->setSpacing(units.X(8));
  // The icon keeps its natural 32 pixels.
  auto* icon = new QLabel;
  icon->setObjectName(QStringLiteral("IDI_APP"));
  icon->setPixmap(AppIcon().pixmap(32, 32));
  icon->setFixedSize(32, 32);
  layout->addWidget(icon, 0, Qt::AlignTop);

  auto* texts = new QVBoxLayout;
  texts->setSpacing(units.Y(3));
  AddText(*texts, tr("Pixtrim，%1 版").arg(QStringLiteral(PIXTRIM_VERSION)));
  AddText(*texts, tr("Pixtrim 项目"));
  AddText(*texts, tr("版权所有 (C) 2026"));
  AddText(*texts, tr("许可证：GNU 通用公共许可证第 2 版或更新版本（GPL-2.0-or-later）"));
  AddText(*texts, tr("详见 %1 和 pixtrim --help").arg(QStringLiteral(PIXTRIM_README)));

  auto* ok = new QPushButton(tr("确定"));
  ok->setObjectName(QStringLiteral("IDOK"));
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  texts->addSpacing(units.Y(3));
  texts->addWidget(ok, 0, Qt::AlignRight);
  layout->addLayout(texts);
  layout->setSizeConstraint(QLayout::SetFixedSize);
  layout->activate();
}
