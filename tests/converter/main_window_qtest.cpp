// The converter's window, driven headless: its start state and controls,
// the working-directory invariant across directory and drive changes, the
// Convert command's message boxes (captured, never waiting for a click),
// names that are not valid UTF-8, a conversion that runs while the window
// goes on answering, the password dialog of an encrypted project, the
// status line, --help and --version without a display, and a screenshot
// of the window saved to the build directory.
#include <unistd.h>

#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QtTest>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "components/quiram_engine.h"
#include "converter/conversion.h"
#include "converter/window/main_window.h"
#include "converter/window/password_dialog.h"
#include "engine/versions.h"
#include "tests/testing/cursor_fixture.h"
#include "tests/testing/every_row.h"
#include "tests/testing/temp_dir.h"
#include "tools/old_tables/old_table_writer.h"

using quiram::converter::TForm1;
using quiram::converter::TPasswordDialog;
using quiram::testing::PathExists;
using quiram::testing::ReadFileBytes;
using quiram::testing::TempDir;
using quiram::testing::WriteFileBytes;

namespace {

struct Box {
  QString title;
  QString text;
};

QStringList Items(const QListWidget* list) {
  QStringList items;
  for (int i = 0; i < list->count(); ++i) items << list->item(i)->text();
  return items;
}

// Selects the file list's entry `name` as a user would.
void Select(TForm1& form, const QString& name) {
  const QList<QListWidgetItem*> found = form.Datoteka->findItems(name, Qt::MatchExactly);
  QVERIFY(!found.isEmpty());
  form.Datoteka->clearSelection();
  found.front()->setSelected(true);
}

// Selects the file list's entry whose name has the bytes `name`.
void SelectLocal(TForm1& form, const std::string& name) {
  for (int i = 0; i < form.Datoteka->count(); ++i) {
    QListWidgetItem* item = form.Datoteka->item(i);
    if (item->data(Qt::UserRole).toByteArray().toStdString() == name) {
      item->setSelected(true);
      return;
    }
  }
  QFAIL(qPrintable("no file entry " + QString::fromLocal8Bit(name)));
}

// Opens the directory list's entry for the path with the bytes `path`
// (double click or Enter).
void OpenLocalDirectory(TForm1& form, const std::string& path) {
  for (int i = 0; i < form.Direktorij->count(); ++i) {
    QListWidgetItem* item = form.Direktorij->item(i);
    if (item->data(Qt::UserRole).toByteArray().toStdString() == path) {
      emit form.Direktorij->itemActivated(item);
      return;
    }
  }
  QFAIL(qPrintable("no directory entry " + QString::fromLocal8Bit(path)));
}

void OpenDirectory(TForm1& form, const QString& path) {
  OpenLocalDirectory(form, QFile::encodeName(path).toStdString());
}

// Runs `action` (which starts a conversion) and waits until the window has
// shown the conversion's outcome.
bool ConvertAndWait(TForm1& form, const std::function<void()>& action) {
  QSignalSpy finished(&form, &TForm1::ConversionFinished);
  action();
  return finished.count() > 0 || finished.wait(120000);
}

bool ClickAndWait(TForm1& form) {
  return ConvertAndWait(form, [&] { QTest::mouseClick(form.Convert, Qt::LeftButton); });
}

// An old 1.08 table NAME at `base` (a path without extension) with 20
// records and a BLOB field, and its settings file at 1.01.
void WriteOldProject(const std::string& base) {
  quiram::testing::OldTable old;
  old.version = 3;  // 1.08
  old.fields = {quiram::testing::OldField{"ID", 6}, quiram::testing::OldField{"Notes", 3, 22}};
  for (int i = 1; i <= 20; ++i)
    old.records.push_back({{quiram::testing::OldI32(i), std::string(1500, 'n')}});
  old.indexes = {quiram::testing::OldIndex{"", {1}, true}};
  quiram::testing::WriteOldTable(base, old);
  WriteFileBytes(base + ".brx", "[Program]\r\nTableVersion=1.01\r\n");
}

// An old 1.08 table NAME encrypted under `password`, with one record, and
// its settings file at 1.01.
void WriteEncryptedProject(const std::string& base, const std::string& password) {
  quiram::testing::OldTable old;
  old.version = 3;
  old.password = password;
  old.fields = {quiram::testing::OldField{"ID", 6}};
  old.records.push_back({{quiram::testing::OldI32(1)}});
  old.indexes = {quiram::testing::OldIndex{"", {1}, true}};
  quiram::testing::WriteOldTable(base, old);
  WriteFileBytes(base + ".brx", "[Program]\r\nTableVersion=1.01\r\n");
}

// Answers the password dialogs as a user would: types the next answer and
// presses OK, or presses Cancel when the answer is none or the answers are
// used up. Records what each dialog said.
class PasswordAnswers {
 public:
  PasswordAnswers() {
    QObject::connect(&timer_, &QTimer::timeout, [this] { Poll(); });
    timer_.start(10);
  }
  std::vector<std::optional<QString>> answers;
  QStringList questions;
  // Every dialog hid what was typed and kept OK disabled until then.
  bool masked = true;
  bool ok_waited = true;

 private:
  void Poll() {
    auto* dialog = qobject_cast<TPasswordDialog*>(QApplication::activeModalWidget());
    if (dialog == nullptr || dialog->property("answered").toBool()) return;
    dialog->setProperty("answered", true);
    const qsizetype k = questions.size();
    questions << dialog->Question->text();
    masked = masked && dialog->PasswordEdit->echoMode() == QLineEdit::Password;
    QPushButton* ok = dialog->Buttons->button(QDialogButtonBox::Ok);
    ok_waited = ok_waited && !ok->isEnabled();
    if (k < static_cast<qsizetype>(answers.size()) && answers[k]) {
      QTest::keyClicks(dialog->PasswordEdit, *answers[k]);
      ok->click();
    } else {
      dialog->Buttons->button(QDialogButtonBox::Cancel)->click();
    }
  }
  QTimer timer_;
};

// Holds the conversion thread inside the upgrade's first progress report
// until it is opened; what the window does with the report goes on.
class ProgressGate {
 public:
  explicit ProgressGate(TForm1& form) : opened_(open_.get_future().share()) {
    auto window = form.Tabela.OnUpgradeProgress;
    form.Tabela.OnUpgradeProgress = [this, window](quiram::TComponent& sender,
                                                   const std::string& step, uint16_t percent) {
      window(sender, step, percent);
      if (reached_.exchange(true)) return;
      opened_.wait();
    };
  }
  ~ProgressGate() { Open(); }
  bool Reached() const { return reached_; }
  void Open() {
    if (!was_opened_.exchange(true)) open_.set_value();
  }

 private:
  std::promise<void> open_;
  std::shared_future<void> opened_;
  std::atomic<bool> reached_{false};
  std::atomic<bool> was_opened_{false};
};

}  // namespace

class MainWindowTest : public QObject {
  Q_OBJECT

 private slots:
  void init() {
    boxes_.clear();
    TForm1::SetMessageBoxHandler([this](const QString& title, const QString& text) {
      boxes_.push_back({title, text});
    });
    qunsetenv("QUIRAM_PASSWORD");
    saved_ = std::filesystem::current_path();
    dir_ = std::make_unique<TempDir>();
    std::filesystem::current_path(dir_->path());
  }
  void cleanup() {
    std::filesystem::current_path(saved_);
    dir_.reset();
    TForm1::SetMessageBoxHandler(nullptr);
    qunsetenv("QUIRAM_PASSWORD");
    quiram::FinalizeComponents();
  }

  void startState() {
    WriteFileBytes(dir_->File("b.brx"), "");
    WriteFileBytes(dir_->File("a.BRX"), "");
    WriteFileBytes(dir_->File("a.dat"), "");
    std::filesystem::create_directory(dir_->File("folder.brx"));
    TForm1 form;
    QCOMPARE(form.windowTitle(), QString("Brannoch convert tables 1.01 to 2.0"));
    QCOMPARE(form.font().pointSize(), 8);
    QCOMPARE(form.Directory(), QString::fromStdString(dir_->path()));
    QCOMPARE(Items(form.Datoteka), (QStringList{"a.BRX", "b.brx"}));
    QCOMPARE(form.Datoteka->selectionMode(), QAbstractItemView::SingleSelection);
    QVERIFY(form.Datoteka->selectedItems().isEmpty());
    QVERIFY(!form.Convert->isEnabled());
    QCOMPARE(form.Convert->text(), QString("Convert"));
    QCOMPARE(form.DriveComboBox1->itemText(0), QString("/"));
    QVERIFY(form.Tabela.Exclusive());
    QVERIFY(!form.Tabela.Active());

    const struct {
      QWidget* widget;
      const char* name;
      QRect geometry;
    } controls[] = {
        {form.DriveComboBox1, "DriveComboBox1", {12, 8, 145, 19}},
        {form.Direktorij, "Direktorij", {0, 32, 177, 385}},
        {form.Datoteka, "Datoteka", {184, 32, 169, 385}},
        {form.Convert, "Convert", {232, 4, 75, 25}},
    };
    for (const auto& c : controls) {
      QCOMPARE(c.widget->objectName(), QString(c.name));
      QCOMPARE(c.widget->geometry(), c.geometry);
      QCOMPARE(form.findChild<QWidget*>(c.name), c.widget);
    }
  }

  void directoryAndDriveChangesKeepTheWorkingDirectoryAndDisableConvert() {
    std::filesystem::create_directory(dir_->File("sub"));
    WriteFileBytes(dir_->File("top.brx"), "");
    WriteFileBytes(dir_->File("sub/inner.brx"), "");
    TForm1 form;
    Select(form, "top.brx");
    QVERIFY(form.Convert->isEnabled());
    QCOMPARE(form.FullPath(), QString::fromStdString(dir_->File("top.brx")));

    const QString sub = QString::fromStdString(dir_->File("sub"));
    OpenDirectory(form, sub);
    QCOMPARE(QDir::currentPath(), sub);
    QCOMPARE(form.Directory(), sub);
    QCOMPARE(Items(form.Datoteka), QStringList{"inner.brx"});
    QVERIFY(!form.Convert->isEnabled());
    QVERIFY(form.FullPath().isEmpty());

    Select(form, "inner.brx");
    QVERIFY(form.Convert->isEnabled());
    // Up again through the directory list's parent entry.
    OpenDirectory(form, QString::fromStdString(dir_->path()));
    QCOMPARE(QDir::currentPath(), QString::fromStdString(dir_->path()));
    QVERIFY(!form.Convert->isEnabled());

    // Another drive: its directory becomes the working directory, the file
    // list follows and Convert is disabled; coming back to the first drive
    // returns to the directory left there. The other drive is a directory
    // of this test entered as a mount point, so that the case runs alike
    // whatever the machine has mounted.
    Select(form, "top.brx");
    const int home = form.DriveComboBox1->currentIndex();
    const TempDir drive;
    form.DriveComboBox1->addItem(QString::fromStdString(drive.path()),
                                 QString::fromStdString(drive.path()));
    const int other = form.DriveComboBox1->count() - 1;
    QCOMPARE(form.DriveComboBox1->currentIndex(), home);
    form.DriveComboBox1->setCurrentIndex(other);
    QCOMPARE(form.Directory(), form.DriveComboBox1->itemData(other).toString());
    QCOMPARE(QDir::currentPath(), form.Directory());
    QVERIFY(!form.Convert->isEnabled());
    form.DriveComboBox1->setCurrentIndex(home);
    QCOMPARE(QDir::currentPath(), QString::fromStdString(dir_->path()));
    QCOMPARE(Items(form.Datoteka), QStringList{"top.brx"});
    QVERIFY(!form.Convert->isEnabled());
  }

  void settingsThatAreNotVersion101GiveTheFormatMessageAndChangeNothing() {
    const char* settings[] = {"[Program]\r\nTableVersion=1.1\r\n",
                              "[Program]\r\nTableVersion=2.0\r\n", "[Other]\r\nx=1\r\n"};
    for (const char* text : settings) {
      WriteFileBytes(dir_->File("NAME.brx"), text);
      WriteFileBytes(dir_->File("NAME.dup"), "backup");
      TForm1 form;
      Select(form, "NAME.brx");
      boxes_.clear();
      QVERIFY(ClickAndWait(form));
      QCOMPARE(boxes_.size(), size_t{1});
      QCOMPARE(boxes_[0].text,
               QString("I can not convert tables, because they are not in correct format!"));
      QCOMPARE(ReadFileBytes(dir_->File("NAME.brx")), std::string(text));
      QVERIFY(PathExists(dir_->File("NAME.dup")));
      QVERIFY(!PathExists(dir_->File("quiram.lck")));
      // The window stays usable for the next command.
      QVERIFY(form.Convert->isEnabled());
    }
  }

  void aFailingUpgradeShowsTheErrorAndKeepsTheProjectAsItWas() {
    // Settings at 1.01 but no table files at all.
    WriteFileBytes(dir_->File("NAME.brx"), "[Program]\r\nTableVersion=1.01\r\n");
    WriteFileBytes(dir_->File("NAME.iup"), "backup");
    TForm1 form;
    Select(form, "NAME.brx");
    QVERIFY(ConvertAndWait(form, [&] { form.ConvertClick(); }));
    QCOMPARE(boxes_.size(), size_t{1});
    QCOMPARE(boxes_[0].title, QString("Brannoch convert tables 1.01 to 2.0"));
    QCOMPARE(boxes_[0].text, QString("QUIRAM Engine Error # 11010 Table '%1' does not exist.")
                                 .arg(QString::fromStdString(dir_->File("NAME.dat"))));
    QCOMPARE(quiram::converter::ReadTableVersion(dir_->File("NAME.brx")), std::string("1.01"));
    QVERIFY(PathExists(dir_->File("NAME.iup")));
  }

  void convertUpgradesAnOldTableSilently() {
    WriteOldProject(dir_->File("NAME"));
    WriteFileBytes(dir_->File("NAME.dbk"), "earlier rebuild");
    TForm1 form;
    Select(form, "NAME.brx");
    QVERIFY(ClickAndWait(form));
    QVERIFY2(boxes_.empty(), boxes_.empty() ? "" : qPrintable(boxes_[0].text));
    QCOMPARE(quiram::converter::ReadTableVersion(dir_->File("NAME.brx")), std::string("2.0"));
    for (const char* gone : {"NAME.dup", "NAME.iup", "NAME.ibk", "NAME.dbk"})
      QVERIFY2(!PathExists(dir_->File(gone)), gone);
    QVERIFY(PathExists(dir_->File("NAME.bup")));
    QVERIFY(PathExists(dir_->File("quiram.lck")));
    // The table reads whole, in every order.
    QCOMPARE(quiram::testing::ReadEveryRow(dir_->path(), "NAME"), std::string());
    // Pressing Convert again: the project is at 2.0 now.
    QVERIFY(ClickAndWait(form));
    QCOMPARE(boxes_.size(), size_t{1});
    QCOMPARE(boxes_[0].text,
             QString("I can not convert tables, because they are not in correct format!"));
  }

  // Linux file names are bytes: a project (and a directory) whose name is
  // not valid UTF-8 is listed, entered and converted by its own bytes.
  void aNameThatIsNotUtf8IsConvertedByItsBytes() {
    const std::string folder = dir_->File("D\xFCR");
    std::filesystem::create_directory(folder);
    WriteOldProject(folder + "/K\xDCNDEN");
    WriteFileBytes(folder + "/K\xDCNDEN.dup", "earlier upgrade");
    {
      TForm1 form;
      OpenLocalDirectory(form, folder);
      QCOMPARE(form.LocalDirectory(), folder);
      QCOMPARE(std::filesystem::current_path().string(), folder);
      SelectLocal(form, "K\xDCNDEN.brx");
      QCOMPARE(form.FullLocalPath(), folder + "/K\xDCNDEN.brx");
      QVERIFY(form.Convert->isEnabled());
      QVERIFY(ClickAndWait(form));
      QVERIFY2(boxes_.empty(), boxes_.empty() ? "" : qPrintable(boxes_[0].text));
    }
    QCOMPARE(quiram::converter::ReadTableVersion(folder + "/K\xDCNDEN.brx"), std::string("2.0"));
    QVERIFY(!PathExists(folder + "/K\xDCNDEN.dup"));
    QVERIFY(PathExists(folder + "/K\xDCNDEN.bup"));
    QCOMPARE(quiram::testing::ReadEveryRow(folder, "K\xDCNDEN"), std::string());
  }

  // A directory too long for a session's private directory is entered
  // level by level, and its project converts.
  void aProjectInADirectoryOf267BytesIsConverted() {
    const std::string folder = quiram::testing::MakeDirectoryOfLength(dir_->path(), 267);
    WriteOldProject(folder + "/NAME");
    {
      TForm1 form;
      std::string path = dir_->path();
      for (size_t at = path.size() + 1; at <= folder.size();) {
        const size_t end = std::min(folder.find('/', at), folder.size());
        path = folder.substr(0, end);
        OpenLocalDirectory(form, path);
        at = end + 1;
      }
      QCOMPARE(form.LocalDirectory(), folder);
      Select(form, "NAME.brx");
      QVERIFY(ClickAndWait(form));
      QVERIFY2(boxes_.empty(), boxes_.empty() ? "" : qPrintable(boxes_[0].text));
    }
    QCOMPARE(quiram::converter::ReadTableVersion(folder + "/NAME.brx"), std::string("2.0"));
    QVERIFY(!PathExists(folder + "/NAME.dup"));
    QCOMPARE(quiram::testing::ReadEveryRow(folder, "NAME"), std::string());
  }

  // An encrypted project: the password of QUIRAM_PASSWORD is tried first;
  // else, or when it is wrong, a masked dialog that names the project and
  // the table asks, and asks again after a wrong password. The right one
  // converts; Cancel gives the missing-password error as it always was and
  // leaves the project as it was (nothing is written before the password
  // is known).
  void anEncryptedProjectAsksForItsPassword() {
    using TReason = TPasswordDialog::TReason;
    const std::optional<QString> cancel;
    const struct {
      const char* name;
      const char* environment;  // QUIRAM_PASSWORD; null: unset
      std::vector<std::optional<QString>> answers;
      std::vector<TReason> asked;
      bool converts;
    } cases[] = {
        {"right at once", nullptr, {"secret"}, {TReason::kFirst}, true},
        {"wrong, then right",
         nullptr,
         {"guess", "again", "secret"},
         {TReason::kFirst, TReason::kWrong, TReason::kWrong},
         true},
        {"cancel", nullptr, {cancel}, {TReason::kFirst}, false},
        {"wrong, then cancel",
         nullptr,
         {"guess", cancel},
         {TReason::kFirst, TReason::kWrong},
         false},
        {"from the environment", "secret", {}, {}, true},
        {"wrong in the environment", "guess", {"secret"}, {TReason::kEnvironment}, true},
    };
    for (const auto& c : cases) {
      const std::string dir = dir_->File(c.name);
      std::filesystem::create_directory(dir);
      WriteEncryptedProject(dir + "/NAME", "secret");
      if (c.environment != nullptr) qputenv("QUIRAM_PASSWORD", c.environment);
      const auto before = quiram::testing::DirectorySnapshot(dir);
      boxes_.clear();
      PasswordAnswers user;
      user.answers = c.answers;
      {
        TForm1 form;
        form.SetLocalDirectory(dir);
        Select(form, "NAME.brx");
        QVERIFY2(ClickAndWait(form), c.name);
        QStringList expected;
        for (const TReason reason : c.asked)
          expected << TPasswordDialog::QuestionText("NAME.brx", "NAME", reason);
        QCOMPARE(user.questions, expected);
        QVERIFY2(user.masked && user.ok_waited, c.name);
        if (c.converts) {
          QVERIFY2(boxes_.empty(), boxes_.empty() ? c.name : qPrintable(boxes_[0].text));
          QCOMPARE(quiram::converter::ReadTableVersion(dir + "/NAME.brx"), std::string("2.0"));
          QCOMPARE(quiram::testing::ReadEveryRow(dir, "NAME", "secret"), std::string());
          QVERIFY2(form.Status->text().startsWith("NAME.brx: converted (from 1.08, 1 records, "),
                   qPrintable(form.Status->text()));
        } else {
          QCOMPARE(boxes_.size(), size_t{1});
          QCOMPARE(boxes_[0].title, QString("Brannoch convert tables 1.01 to 2.0"));
          QCOMPARE(boxes_[0].text,
                   QString("QUIRAM Engine Error # 10498 Insufficient rights to the table "
                           "'NAME', a password is required."));
          QCOMPARE(form.Status->text(), "NAME.brx: failed: " + boxes_[0].text);
          QVERIFY2(quiram::testing::DirectorySnapshot(dir) == before, c.name);
        }
      }
      qunsetenv("QUIRAM_PASSWORD");
      // The next case starts with a session that holds no password.
      quiram::FinalizeComponents();
    }
    // The dialog's own words, once.
    QCOMPARE(TPasswordDialog::QuestionText("NAME.brx", "NAME", TReason::kWrong),
             QString("Wrong password: it does not open the table NAME of the project NAME.brx.\n"
                     "Enter its password (Cancel leaves the project as it is):"));
  }

  // The status line says what the last conversion did, as brannoch-convert
  // says it, and what a selected project at "2.0" is; the window's
  // accessible description says the same. The format message box for a
  // project at "2.0" is as it was.
  void theStatusLineSaysWhatHappened() {
    WriteOldProject(dir_->File("CLEAN"));
    {
      quiram::testing::OldTable old;
      old.version = 3;
      old.fields = {quiram::testing::OldField{"ID", 6}};
      // Two records with one key: the final repair takes one out.
      for (int id : {1, 2, 2}) old.records.push_back({{quiram::testing::OldI32(id)}});
      old.indexes = {quiram::testing::OldIndex{"", {1}, true}};
      quiram::testing::WriteOldTable(dir_->File("TWICE"), old);
      WriteFileBytes(dir_->File("TWICE.brx"), "[Program]\r\nTableVersion=1.01\r\n");
    }
    WriteFileBytes(dir_->File("DONE.brx"), "[Program]\r\nTableVersion=2.0\r\n");
    WriteFileBytes(dir_->File("ODD.brx"), "[Program]\r\nTableVersion=1.1\r\n");
    TForm1 form;
    QCOMPARE(form.Status->text(), QString());
    QVERIFY(form.Status->geometry().top() >= form.Datoteka->geometry().bottom());
    QVERIFY(form.rect().contains(form.Status->geometry()));

    const struct {
      const char* project;
      const char* pattern;  // the status line after Convert
    } cases[] = {
        {"CLEAN.brx", R"(^CLEAN\.brx: converted \(from 1\.08, 20 records, \d+\.\d\d s\)$)"},
        {"TWICE.brx",
         R"(^TWICE\.brx: converted; the repair mended \d+ findings?; the original files are )"
         R"(kept as TWICE\.dup, TWICE\.iup; see TWICE\.lost \(from 1\.08, 2 records, \d+\.\d\d s\)$)"},
        {"ODD.brx",
         R"(^ODD\.brx: skipped: TableVersion "1\.1": I can not convert tables, because they are )"
         R"(not in correct format!$)"},
    };
    for (const auto& c : cases) {
      Select(form, c.project);
      QCOMPARE(form.Status->text(), QString());
      boxes_.clear();
      QVERIFY(ClickAndWait(form));
      QVERIFY2(QRegularExpression(c.pattern).match(form.Status->text()).hasMatch(),
               qPrintable(form.Status->text()));
      QCOMPARE(form.accessibleDescription(), form.Status->text());
    }
    QVERIFY(PathExists(dir_->File("TWICE.lost")));

    // A converted project, selected again, and one converted before.
    for (const char* project : {"CLEAN.brx", "DONE.brx"}) {
      Select(form, project);
      QCOMPARE(form.Status->text(), QString("TableVersion is 2.0: converted already"));
      QCOMPARE(form.accessibleDescription(), form.Status->text());
      boxes_.clear();
      QVERIFY(ClickAndWait(form));
      QCOMPARE(boxes_.size(), size_t{1});
      QCOMPARE(boxes_[0].title, QString("Error"));
      QCOMPARE(boxes_[0].text,
               QString("I can not convert tables, because they are not in correct format!"));
      QCOMPARE(form.Status->text(), QString("TableVersion is 2.0: converted already"));
    }
    // Another directory: nothing is selected, nothing is said.
    std::filesystem::create_directory(dir_->File("sub"));
    form.SetLocalDirectory(dir_->File("sub"));
    QCOMPARE(form.Status->text(), QString());
  }

  // --help and --version are answered without a display: no platform
  // plugin is loaded for them.
  void helpAndVersionNeedNoDisplay() {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
      environment.remove(name);
    const struct {
      const char* option;
      QString expected;  // the start of the output
    } cases[] = {
        {"--version", QString::fromStdString(quiram::ProgramVersionText("BrannochConvert") + "\n")},
        {"--help", "BrannochConvert: convert a project's table"},
    };
    QString help;
    for (const auto& c : cases) {
      QProcess program;
      program.setProcessEnvironment(environment);
      program.start(BRANNOCH_CONVERT_WINDOW_PATH, {c.option});
      QVERIFY(program.waitForFinished(60000));
      QCOMPARE(program.exitStatus(), QProcess::NormalExit);
      QCOMPARE(program.exitCode(), 0);
      const QString out = QString::fromLocal8Bit(program.readAllStandardOutput());
      QVERIFY2(out.startsWith(c.expected), qPrintable(out));
      QCOMPARE(QString::fromLocal8Bit(program.readAllStandardError()), QString());
      if (c.option == std::string_view("--help")) help = out;
    }
    for (const char* mentioned : {"QUIRAM_PASSWORD", "brannoch-convert --password", "--version"})
      QVERIFY2(help.contains(mentioned), mentioned);
  }

  // While a conversion runs, the window's event loop goes on (a timer
  // fires), a busy cursor shows, the controls are disabled and the phase
  // and percentage are shown; afterwards all is as before.
  void theWindowStaysResponsiveWhileItConverts() {
    WriteOldProject(dir_->File("NAME"));
    WriteFileBytes(dir_->File("OTHER.brx"), "[Program]\r\nTableVersion=1.01\r\n");
    TForm1 form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    ProgressGate gate(form);
    Select(form, "NAME.brx");
    QVERIFY(!form.Phase->isVisible());
    QVERIFY(!form.Progress->isVisible());
    QSignalSpy finished(&form, &TForm1::ConversionFinished);
    QTest::mouseClick(form.Convert, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(gate.Reached(), 60000);

    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(5);
    QTRY_VERIFY(ticks >= 3);
    QVERIFY(form.Converting());
    QVERIFY(QApplication::overrideCursor() != nullptr);
    QCOMPARE(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
    for (QWidget* control : std::initializer_list<QWidget*>{form.DriveComboBox1, form.Direktorij,
                                                            form.Datoteka, form.Convert})
      QVERIFY2(!control->isEnabled(), qPrintable(control->objectName()));
    QTRY_VERIFY(form.Phase->text().startsWith("Upgrading"));
    QVERIFY(form.Phase->isVisible());
    QVERIFY(form.Progress->isVisible());
    QVERIFY(form.Progress->value() > 0);
    // The user cannot start another one meanwhile.
    form.ConvertClick();
    QCOMPARE(finished.count(), 0);

    gate.Open();
    QVERIFY(finished.count() > 0 || finished.wait(120000));
    QCOMPARE(finished.count(), 1);
    QVERIFY(!form.Converting());
    QVERIFY(QApplication::overrideCursor() == nullptr);
    for (QWidget* control : std::initializer_list<QWidget*>{form.DriveComboBox1, form.Direktorij,
                                                            form.Datoteka, form.Convert})
      QVERIFY2(control->isEnabled(), qPrintable(control->objectName()));
    QVERIFY(!form.Phase->isVisible());
    QVERIFY(!form.Progress->isVisible());
    QVERIFY2(boxes_.empty(), boxes_.empty() ? "" : qPrintable(boxes_[0].text));
    QCOMPARE(quiram::converter::ReadTableVersion(dir_->File("NAME.brx")), std::string("2.0"));
    // Only the selected project was converted.
    QCOMPARE(quiram::converter::ReadTableVersion(dir_->File("OTHER.brx")), std::string("1.01"));
  }

  // Closing the window while a conversion runs waits for its end: the
  // window closes then, and the project is converted.
  void closingDuringAConversionWaitsForIt() {
    WriteOldProject(dir_->File("NAME"));
    TForm1 form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    ProgressGate gate(form);
    Select(form, "NAME.brx");
    QSignalSpy finished(&form, &TForm1::ConversionFinished);
    QTest::mouseClick(form.Convert, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(gate.Reached(), 60000);
    QVERIFY(!form.close());
    QVERIFY(form.isVisible());
    QCOMPARE(quiram::converter::ReadTableVersion(dir_->File("NAME.brx")), std::string("1.01"));

    gate.Open();
    QVERIFY(finished.count() > 0 || finished.wait(120000));
    QTRY_VERIFY(!form.isVisible());
    QVERIFY(QApplication::overrideCursor() == nullptr);
    QVERIFY2(boxes_.empty(), boxes_.empty() ? "" : qPrintable(boxes_[0].text));
    QCOMPARE(quiram::converter::ReadTableVersion(dir_->File("NAME.brx")), std::string("2.0"));
    QCOMPARE(quiram::testing::ReadEveryRow(dir_->path(), "NAME"), std::string());
  }

  // A window freed while its conversion runs (the program ends) waits
  // for the conversion too.
  void aWindowFreedDuringAConversionWaitsForIt() {
    WriteOldProject(dir_->File("NAME"));
    auto form = std::make_unique<TForm1>();
    auto gate = std::make_unique<ProgressGate>(*form);
    Select(*form, "NAME.brx");
    QTest::mouseClick(form->Convert, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(gate->Reached(), 60000);
    std::thread opener([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      gate->Open();
    });
    form.reset();
    opener.join();
    QVERIFY(QApplication::overrideCursor() == nullptr);
    QCOMPARE(quiram::converter::ReadTableVersion(dir_->File("NAME.brx")), std::string("2.0"));
    QCOMPARE(quiram::testing::ReadEveryRow(dir_->path(), "NAME"), std::string());
  }

  // A window freed while its conversion waits for a password (the program
  // ends) gives the password up: the conversion ends as a cancelled one
  // and the project is as it was.
  void aWindowFreedWhileAPasswordIsAskedForGivesItUp() {
    WriteEncryptedProject(dir_->File("NAME"), "secret");
    const auto before = quiram::testing::DirectorySnapshot(dir_->path());
    auto form = std::make_unique<TForm1>();
    Select(*form, "NAME.brx");
    form->ConvertClick();
    // Freed before the window's thread could show the dialog.
    form.reset();
    QVERIFY(QApplication::overrideCursor() == nullptr);
    QVERIFY(quiram::testing::DirectorySnapshot(dir_->path()) == before);
  }

  void theErrorBoxAppendsAFullStopAfterCharactersAboveIt() {
    QCOMPARE(TForm1::ErrorBoxText("Table 'x' does not exist"),
             QString("Table 'x' does not exist."));
    QCOMPARE(TForm1::ErrorBoxText("already in use 'NAME'"), QString("already in use 'NAME'"));
    QCOMPARE(TForm1::ErrorBoxText("done."), QString("done."));
    QCOMPARE(TForm1::ErrorBoxText("why?"), QString("why?."));
    QCOMPARE(TForm1::ErrorBoxText("stop!"), QString("stop!"));
  }

  void aProjectInTheRootDirectory() {
    const std::string name = "brannoch-qtest-" + std::to_string(::getpid()) + ".brx";
    const std::string path = "/" + name;
    // Only root may write to the root directory; CI runs as root, where this
    // case must run.
    if (::geteuid() != 0) QSKIP("writing to the root directory needs root");
    {
      std::ofstream out(path);
      QVERIFY2(out.is_open(), "the root directory is writable (the tests run as root)");
      out << "[Program]\nTableVersion=2.0\n";
    }
    struct Remove {
      std::string path;
      ~Remove() { std::filesystem::remove(path); }
    } remove{path};
    TForm1 form;
    form.SetDirectory("/");
    QCOMPARE(form.Directory(), QString("/"));
    QCOMPARE(QDir::currentPath(), QString("/"));
    Select(form, QString::fromStdString(name));
    QCOMPARE(form.FullPath(), QString::fromStdString(path));
    QCOMPARE(quiram::converter::CompanionFileName(path, "dat"),
             name.substr(0, name.size() - 3) + "dat");
    QVERIFY(ConvertAndWait(form, [&] { form.ConvertClick(); }));
    QCOMPARE(boxes_.size(), size_t{1});
    QCOMPARE(boxes_[0].text,
             QString("I can not convert tables, because they are not in correct format!"));
  }

  // The window with a project selected that is converted already, so that
  // the status line shows.
  void screenshot() {
    WriteFileBytes(dir_->File("CUSTOMERS.brx"), "[Program]\nTableVersion=1.01\n");
    WriteFileBytes(dir_->File("ORDERS.brx"), "[Program]\nTableVersion=2.0\n");
    TForm1 form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    Select(form, "ORDERS.brx");
    const QPixmap shot = form.grab();
    QCOMPARE(shot.size(), QSize(364, 445));
    const QByteArray dir = qgetenv("QUIRAM_SCREENSHOT_DIR");
    const QString target =
        (dir.isEmpty() ? QDir::currentPath() : QString(dir)) + "/BrannochConvert.png";
    QVERIFY(shot.save(target));
    QVERIFY(QFileInfo(target).size() > 0);
  }

 private:
  std::vector<Box> boxes_;
  std::filesystem::path saved_;
  std::unique_ptr<TempDir> dir_;
};

QTEST_MAIN(MainWindowTest)
#include "main_window_qtest.moc"
