// TForm1: the converter's one window. The user picks a drive (a mounted
// file system), a directory and a project settings file NAME.brx, and
// presses Convert, which converts the project (converter/conversion.h).
//
// The process's working directory, the directory list's directory and the
// file list's directory are always the same: every change of directory or
// drive changes the working directory first and then refills the file
// list, which clears its selection and so disables Convert.
//
// Paths are kept as the file system's own bytes, whatever they are (a name
// need not be valid UTF-8): the lists show a decoded text, but every path
// that reaches the working directory or the conversion is made of the
// bytes that the directory listing gave.
//
// Convert runs the conversion on the window's conversion thread
// (conversion_thread.h), so the window goes on painting and answering
// while a table is upgraded: meanwhile a busy cursor shows, the controls
// are disabled, the upgrade's phase and percentage are shown below the
// lists, and closing the window waits until the conversion has ended.
//
// Passwords: an encrypted table is opened with the password of the
// environment variable QUIRAM_PASSWORD when it is set, else the default
// session's password event asks the user in a modal dialog on the window's
// thread, while the conversion thread waits for the answer. OK adds the
// password to the session and the engine looks again (a wrong one asks
// again, saying so); Cancel lets the engine raise its missing-password
// error, which the window shows as any other. This is the same path as
// brannoch-convert's prompt: the session's passwords and its password
// event.
//
// A status line under the lists says what the last command did, as
// brannoch-convert's report line says it (converted, with the originals
// kept and NAME.lost when the repair mended something, and the time taken),
// or, for a selected project already at "2.0", that it is converted
// already. The same text is the window's accessible description.
//
// Each command catches what it raises and shows it as the application's
// default error handler does: a modal box with the error icon, titled with
// the application's title. Message boxes go through a replaceable handler,
// so that tests can capture them.
#pragma once

#include <QWidget>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "components/quiram_table.h"
#include "converter/conversion.h"
#include "converter/window/password_dialog.h"

class QComboBox;
class QLabel;
class QListWidget;
class QListWidgetItem;
class QProgressBar;
class QPushButton;

namespace quiram::converter {

inline constexpr const char* kApplicationTitle = "Brannoch convert tables 1.01 to 2.0";
// The environment variable whose password is offered to the session before
// each conversion.
inline constexpr const char* kPasswordVariable = "QUIRAM_PASSWORD";
// The status line for a selected project whose settings say "2.0".
inline constexpr const char* kConvertedAlready = "TableVersion is 2.0: converted already";

class TConversionThread;

class TForm1 : public QWidget {
  Q_OBJECT

 public:
  // Shows a modal message box with the error icon and an OK button.
  using MessageBoxHandler = std::function<void(const QString& title, const QString& text)>;

  explicit TForm1(QWidget* parent = nullptr);
  ~TForm1() override;

  // Replaces how message boxes are shown (nullptr: real modal boxes).
  static void SetMessageBoxHandler(MessageBoxHandler handler);
  // The text the default error handler shows for an error message: a full
  // stop is appended when the last character sorts above ".".
  static QString ErrorBoxText(const std::string& message);

  // The directory shown by the directory list (the working directory), as
  // text, and as the file system's bytes.
  QString Directory() const;
  const std::string& LocalDirectory() const { return directory_; }
  // Changes the directory: working directory first, then both lists. A
  // relative path is taken against the current directory.
  void SetDirectory(const QString& path);
  void SetLocalDirectory(const std::string& path);
  // The selected file's full path: directory and name joined by one
  // separator; empty when nothing is selected. FullLocalPath is the path
  // as the file system's bytes, FullPath its text.
  QString FullPath() const;
  std::string FullLocalPath() const;

  // True from Convert until the conversion has ended and its outcome is
  // shown.
  bool Converting() const { return converting_; }

  QComboBox* DriveComboBox1 = nullptr;
  QListWidget* Direktorij = nullptr;
  QListWidget* Datoteka = nullptr;
  QPushButton* Convert = nullptr;
  // The running upgrade's phase and percentage; hidden between conversions.
  QLabel* Phase = nullptr;
  QProgressBar* Progress = nullptr;
  // What the last command did, or what the selected project is.
  QLabel* Status = nullptr;
  TQUIRAMTable Tabela;

 signals:
  // A conversion has ended and its outcome has been shown.
  void ConversionFinished();

 public slots:
  void ConvertClick();
  void DatotekaChange();

 protected:
  // Closing while a conversion runs waits for its end: the window closes
  // once the conversion has finished.
  void closeEvent(QCloseEvent* event) override;

 private slots:
  void DriveChange(int index);
  void DirectoryOpen(QListWidgetItem* item);

 private:
  // What a conversion came to, handed from the conversion thread.
  struct Outcome {
    std::string project;  // NAME.brx
    bool failed = false;
    std::string error;
    TConversion conversion;
    double seconds = 0;
  };
  // A password asked for by the conversion thread and answered here.
  struct PasswordRequest {
    std::mutex lock;
    std::condition_variable answered;
    bool done = false;
    std::optional<std::string> password;  // none: the user gave up
  };

  // On the conversion thread: asks the user for the password of `table` of
  // project `project` and waits for the answer; none when the user cancels
  // or the window goes.
  std::optional<std::string> AskPassword(const std::string& project, const std::string& table,
                                         TPasswordDialog::TReason reason);
  // On the window's thread: shows the dialog and answers `request`.
  void AnswerPassword(const std::shared_ptr<PasswordRequest>& request, const QString& project,
                      const QString& table, TPasswordDialog::TReason reason);
  // Answers the waiting request, if any, with `password`.
  void FinishPasswordRequest(const std::shared_ptr<PasswordRequest>& request,
                             std::optional<std::string> password);
  // Runs on the conversion thread: one conversion with the window's
  // passwords.
  Outcome RunConversion(const std::string& path);

  void FillDrives();
  void FillDirectories();
  void FillFiles();
  // The mount point that holds `path`.
  QString DriveOf(const std::string& path) const;
  void ShowError(const QString& text);
  void ShowErrorMessage(const std::string& message);
  void SetControlsEnabled(bool enabled);
  void ShowProgress(const QString& phase, int percent);
  void ConversionDone(const Outcome& outcome);
  void SetStatus(const QString& text);
  // The status line for the selection: kConvertedAlready for a project at
  // "2.0", else empty.
  void ShowSelectionStatus();

  std::string directory_;
  // Each drive's current directory, as the user last left it.
  std::map<QString, std::string> drive_directories_;
  bool filling_drives_ = false;
  bool converting_ = false;
  bool close_pending_ = false;
  // The password request the conversion thread waits for; once the window
  // is going, every request is given up at once.
  std::mutex password_lock_;
  std::shared_ptr<PasswordRequest> pending_password_;
  bool closing_ = false;
  std::unique_ptr<TConversionThread> conversion_thread_;
};

}  // namespace quiram::converter
