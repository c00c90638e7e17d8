/*
 * Builds a modal dialog that asks for an encrypted table's password. It shows a wrapped plain-text
 * question naming the table, the project and why it asks, then a masked field and OK and Cancel
 * buttons. The buttons drive accept and reject, and Password() reads the field afterwards.
 */
#include "converter/window/password_dialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace quiram::converter {

namespace {

constexpr const char* kDialogTitle = "Table password";
// Wide enough for a project's and a table's name on few lines.
constexpr int kMinimumWidth = 380;

}  // namespace

// The reason picks the first sentence, and all three share the prompt line added after a newline.
// For example, kWrong with table Orders and project Shop gives "Wrong password: it does not open
// the table Orders of the project Shop." followed by the prompt.
QString TPasswordDialog::QuestionText(const QString& project, const QString& table,
                                      TReason reason) {
  QString text;
  switch (reason) {
    case TReason::kFirst:
      // arg(table, project) fills %1 with the table and %2 with the project, which keeps the
      // table's name first in every sentence.
      text = QString("The table %1 of the project %2 is encrypted.").arg(table, project);
      break;
    case TReason::kWrong:
      text = QString("Wrong password: it does not open the table %1 of the project %2.")
                 .arg(table, project);
      break;
    case TReason::kEnvironment:
      text = QString(
                 "The password in QUIRAM_PASSWORD does not open the table %1 of the "
                 "project %2.")
                 .arg(table, project);
      break;
  }
  return text + "\nEnter its password (Cancel leaves the project as it is):";
}

TPasswordDialog::TPasswordDialog(const QString& project, const QString& table, TReason reason,
                                 QWidget* parent)
    : QDialog(parent) {
  setObjectName("PasswordDialog");
  setWindowTitle(kDialogTitle);
  setModal(true);
  setMinimumWidth(kMinimumWidth);

  Question = new QLabel(QuestionText(project, table, reason), this);
  Question->setObjectName("Question");
  Question->setWordWrap(true);
  // Plain text, so a project or table name that contains markup is shown exactly as typed.
  Question->setTextFormat(Qt::PlainText);

  PasswordEdit = new QLineEdit(this);
  PasswordEdit->setObjectName("Password");
  PasswordEdit->setEchoMode(QLineEdit::Password);
  Question->setBuddy(PasswordEdit);

  Buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  Buttons->setObjectName("Buttons");
  QPushButton* ok = Buttons->button(QDialogButtonBox::Ok);
  // OK starts disabled because the field starts empty and textChanged only fires on later edits.
  ok->setEnabled(false);
  // The button is the connection's context object, so the lambda is disconnected when the button
  // is destroyed.
  connect(PasswordEdit, &QLineEdit::textChanged, ok,
          [ok](const QString& text) { ok->setEnabled(!text.isEmpty()); });
  connect(Buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(Buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(Question);
  layout->addWidget(PasswordEdit);
  layout->addWidget(Buttons);
  // Assistive tools get the same question that the label shows.
  setAccessibleDescription(Question->text());
  PasswordEdit->setFocus();
}

// Returns whatever the field holds, also after Cancel; only the OK button keeps an empty text from
// being accepted.
QString TPasswordDialog::Password() const {
  return PasswordEdit->text();
}

}  // namespace quiram::converter
