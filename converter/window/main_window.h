// TForm1: the converter's one window. The user picks a drive (a mounted
// file system), a directory and a project settings file NAME.brx, and
// presses Convert, which converts the project (converter/conversion.h).
//
// The process's working directory, the directory list's directory and the
// file list's directory are always the same: every change of directory or
// drive changes the working directory first and then refills the file
// list, which clears its selection and so disables Convert.
//
// Each command catches what it raises and shows it as the application's
// default error handler does: a modal box with the error icon, titled with
// the application's title. Message boxes go through a replaceable handler,
// so that tests can capture them.
#pragma once

#include <QWidget>
#include <functional>
#include <map>
#include <string>

#include "components/quiram_table.h"

class QComboBox;
class QListWidget;
class QListWidgetItem;
class QPushButton;

namespace quiram::converter {

inline constexpr const char* kApplicationTitle = "Brannoch convert tables 1.01 to 2.0";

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

  // The directory shown by the directory list (the working directory).
  QString Directory() const { return directory_; }
  // Changes the directory: working directory first, then both lists.
  void SetDirectory(const QString& path);
  // The selected file's full path: directory and name joined by one
  // separator; empty when nothing is selected.
  QString FullPath() const;

  QComboBox* DriveComboBox1 = nullptr;
  QListWidget* Direktorij = nullptr;
  QListWidget* Datoteka = nullptr;
  QPushButton* Convert = nullptr;
  TQUIRAMTable Tabela;

 public slots:
  void ConvertClick();
  void DatotekaChange();

 private slots:
  void DriveChange(int index);
  void DirectoryOpen(QListWidgetItem* item);

 private:
  void FillDrives();
  void FillDirectories();
  void FillFiles();
  // The mount point that holds `path`.
  QString DriveOf(const QString& path) const;
  void ShowError(const QString& text);
  void ShowException(const std::exception& error);

  QString directory_;
  // Each drive's current directory, as the user last left it.
  std::map<QString, QString> drive_directories_;
  bool filling_drives_ = false;
};

}  // namespace quiram::converter
