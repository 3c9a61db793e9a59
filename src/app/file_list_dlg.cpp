/*
 * Builds a dialog that shows the given lines in one read-only text field, with a button that
 * copies the whole text, selected or not, and another that closes it.
 */
#include "file_list_dlg.h"

#include <QClipboard>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "dialog_units.h"

CFileListDlg::CFileListDlg(QWidget* owner, const QString& title, const QStringList& lines) : QDialog(owner) {
  setObjectName(QStringLiteral("IDD_FILE_LIST"));
  setWindowTitle(title);
  const DialogUnits units(font());
  auto* layout = new QVBoxLayout(this);
  auto* text = new QPlainTextEdit;
  text->setObjectName(QStringLiteral("IDC_LIST"));
  text->setReadOnly(true);
  text->setLineWrapMode(QPlainTextEdit::NoWrap);
  text->setPlainText(lines.join(QLatin1Char('\n')));
  layout->addWidget(text);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close);
  // ActionRole emits neither accepted nor rejected, so copying leaves the dialog open; the Close
  // button has the reject role, which the second connection below relies on.
  QPushButton* copy = buttons->addButton(tr("复制(&C)"), QDialogButtonBox::ActionRole);
  copy->setObjectName(QStringLiteral("IDC_COPY"));
  connect(copy, &QPushButton::clicked, this, [text] { QGuiApplication::clipboard()->setText(text->toPlainText()); });
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
  resize(units.Size(320, 160));
}
