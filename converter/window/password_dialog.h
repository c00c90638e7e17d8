// TPasswordDialog: asks for the password of an encrypted table. It names
// the project and the table, hides what is typed, and says so when the
// password given before for the same table did not open it. OK stays
// disabled while the field is empty, so an answer is always a password;
// Cancel gives up.
#pragma once

#include <QDialog>
#include <QString>

class QDialogButtonBox;
class QLabel;
class QLineEdit;

namespace quiram::converter {

class TPasswordDialog : public QDialog {
  Q_OBJECT

 public:
  // Why the dialog asks (again).
  enum class TReason {
    kFirst,        // the table needs a password the session does not hold
    kWrong,        // the password typed before does not open the table
    kEnvironment,  // the password of QUIRAM_PASSWORD does not open the table
  };

  TPasswordDialog(const QString& project, const QString& table, TReason reason,
                  QWidget* parent = nullptr);

  // What the dialog says, as one text.
  static QString QuestionText(const QString& project, const QString& table, TReason reason);

  QString Password() const;

  QLabel* Question = nullptr;
  QLineEdit* PasswordEdit = nullptr;
  QDialogButtonBox* Buttons = nullptr;
};

}  // namespace quiram::converter
