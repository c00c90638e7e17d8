/*
 * Builds the converter window and runs its commands. Directory and drive changes keep the
 * process's working directory, the directory list and the file list in step. Convert hands the
 * selected path to the conversion thread. Control then goes ConvertClick, Post, RunConversion on
 * the conversion thread, and a queued ConversionDone back on the window's thread, which restores
 * the controls and writes the status line. A password is handed between the threads through a
 * shared PasswordRequest: AskPassword blocks the conversion thread while AnswerPassword runs the
 * dialog here, and FinishPasswordRequest answers it once, also when the window is destroyed. Paths
 * travel as raw bytes in each item's kLocalPathRole data and are decoded only for display.
 */
#include "converter/window/main_window.h"

#include <unistd.h>

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QStorageInfo>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "components/quiram_session.h"
#include "converter/conversion.h"
#include "converter/window/conversion_thread.h"
#include "engine/data_engine.h"
#include "support/database_error.h"
#include "support/platform_file.h"
#include "support/platform_thread.h"

namespace quiram::converter {

namespace {

// The client area that the original window's outer size of 372 x 459
// leaves inside its frame, and one line more for the status line under the
// lists; the window manager adds its own frame here.
constexpr int kClientWidth = 364;
constexpr int kStatusHeight = 20;
// Status is placed at y 421, so its 20-pixel line ends at 441, inside the 445-pixel client height.
constexpr int kClientHeight = 425 + kStatusHeight;
constexpr int kFontPointSize = 8;
constexpr const char* kErrorBoxTitle = "Error";
// Raw bytes of a path or name, kept in the lists' items.
constexpr int kLocalPathRole = Qt::UserRole;

// One handler for every TForm1 and for both error paths; it stays empty until SetMessageBoxHandler
// sets it, and while empty the real QMessageBox is shown.
TForm1::MessageBoxHandler& BoxHandler() {
  static TForm1::MessageBoxHandler handler;
  return handler;
}

// encodeName gives the local 8-bit file-name bytes and decodeName reverses it, so paths only pass
// through QString for display.
std::string LocalPath(const QString& path) {
  return QFile::encodeName(path).toStdString();
}

QString FromLocal(const std::string& path) {
  return QFile::decodeName(QByteArray::fromStdString(path));
}

std::string LocalOf(const QListWidgetItem* item) {
  return item->data(kLocalPathRole).toByteArray().toStdString();
}

// `path` taken against `base` when relative, with "." and ".." resolved by
// name and without a trailing separator (except the root's). Bytes are
// kept as they are.
std::string CleanPath(const std::string& base, const std::string& path) {
  // Example: base "/home/a" and path "../b/" give "/home/a/../b/", which normalizes to "/home/b/"
  // and loses its trailing '/'. "/" keeps its only character because of the size check.
  std::filesystem::path full(path);
  if (full.is_relative()) full = std::filesystem::path(base) / full;
  std::string clean = full.lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean.empty() ? std::string("/") : clean;
}

// "NAME.dup, NAME.iup, NAME.bup"
std::string NameList(const std::vector<std::string>& paths) {
  // Only file names are kept: {"/p/NAME.dup", "/p/NAME.iup"} gives "NAME.dup, NAME.iup".
  std::string list;
  for (const std::string& path : paths)
    list += (list.empty() ? "" : ", ") + std::filesystem::path(path).filename().string();
  return list;
}

// What brannoch-convert's report line says of a conversion that returned.
std::string ConvertedText(const TConversion& conversion, double seconds) {
  const TUpgradeResult& upgrade = conversion.upgrade;
  // An already-current table returns here, without the timing tail that converted tables get.
  if (conversion.outcome == TConvertOutcome::kAlreadyCurrent) {
    std::string text =
        "already converted: the table was at the current version already; TableVersion is "
        "stamped \"2.0\"";
    if (!conversion.kept_backups.empty())
      text += "; the files " + NameList(conversion.kept_backups) + " are kept";
    return text;
  }
  std::string text = "converted";
  // Backups and the lost file are named only when the repair mended something; one finding reads
  // "mended 1 finding", more read "findings".
  if (const size_t mended = conversion.Mended(); mended > 0) {
    text +=
        "; the repair mended " + std::to_string(mended) + (mended == 1 ? " finding" : " findings");
    if (!conversion.kept_backups.empty())
      text += "; the original files are kept as " + NameList(conversion.kept_backups);
    if (!upgrade.lost_file.empty())
      text += "; see " + std::filesystem::path(upgrade.lost_file).filename().string();
  }
  if (conversion.index_missing)
    text += "; warning: the index file was missing: only the default primary index was made";
  // An unread version or a negative record count shows as "?". The tail then reads, for example, "
  // (from ?, 42 records, 0.37 s)".
  const std::string from =
      conversion.version_read ? TDataEngine::VersionName(conversion.from_version) : "?";
  const std::string records = upgrade.records < 0 ? "?" : std::to_string(upgrade.records);
  char tail[128];
  std::snprintf(tail, sizeof tail, " (from %s, %s records, %.2f s)", from.c_str(), records.c_str(),
                seconds);
  return text + tail;
}

std::string CurrentDirectory() {
  std::error_code error;
  const std::filesystem::path current = std::filesystem::current_path(error);
  // When the working directory cannot be read, the window starts at the root.
  return error ? std::string("/") : current.string();
}

}  // namespace

TForm1::TForm1(QWidget* parent)
    : QWidget(parent), conversion_thread_(std::make_unique<TConversionThread>()) {
  setObjectName("Form1");
  setWindowTitle(kApplicationTitle);
  QFont font("Sans Serif");
  font.setPointSize(kFontPointSize);
  setFont(font);
  setFixedSize(kClientWidth, kClientHeight);

  DriveComboBox1 = new QComboBox(this);
  DriveComboBox1->setObjectName("DriveComboBox1");
  DriveComboBox1->setGeometry(12, 8, 145, 19);

  Direktorij = new QListWidget(this);
  Direktorij->setObjectName("Direktorij");
  Direktorij->setGeometry(0, 32, 177, 385);

  Datoteka = new QListWidget(this);
  Datoteka->setObjectName("Datoteka");
  Datoteka->setGeometry(184, 32, 169, 385);
  Datoteka->setSelectionMode(QAbstractItemView::SingleSelection);

  Convert = new QPushButton("Convert", this);
  Convert->setObjectName("Convert");
  Convert->setGeometry(232, 4, 75, 25);
  Convert->setEnabled(false);

  // Over the lists' foot, and only while a conversion runs.
  Phase = new QLabel(this);
  Phase->setObjectName("Phase");
  Phase->setGeometry(4, 371, 349, 20);
  Phase->setAutoFillBackground(true);
  Phase->hide();
  Progress = new QProgressBar(this);
  Progress->setObjectName("Progress");
  Progress->setGeometry(4, 393, 349, 20);
  Progress->setRange(0, 100);
  Progress->hide();
  Status = new QLabel(this);
  Status->setObjectName("Status");
  Status->setGeometry(4, 421, 356, kStatusHeight);
  Status->setTextFormat(Qt::PlainText);

  Tabela.SetName("Tabela");
  Tabela.SetExclusive(true);
  Tabela.SetAutoDisplayLabels(false);
  Tabela.SetCopyOnAppend(false);
  // Called on the conversion thread: the window shows it on its own.
  Tabela.OnUpgradeProgress = [this](TComponent&, const std::string& step, uint16_t percent) {
    const QString phase = FromLocal(step);
    QMetaObject::invokeMethod(
        this, [this, phase, percent] { ShowProgress(phase, percent); }, Qt::QueuedConnection);
  };

  // Both slots hang on the same signal and run in this order: Convert's state first, then the
  // status line.
  connect(Datoteka, &QListWidget::itemSelectionChanged, this, &TForm1::DatotekaChange);
  connect(Datoteka, &QListWidget::itemSelectionChanged, this, &TForm1::ShowSelectionStatus);
  connect(Direktorij, &QListWidget::itemActivated, this, &TForm1::DirectoryOpen);
  // clear, addItem and setCurrentIndex all emit currentIndexChanged; DriveChange ignores them
  // while filling_drives_ is set.
  connect(DriveComboBox1, &QComboBox::currentIndexChanged, this, &TForm1::DriveChange);
  connect(Convert, &QPushButton::clicked, this, &TForm1::ConvertClick);

  // The drives come first, because SetLocalDirectory's DriveOf searches the combo box's items.
  FillDrives();
  SetLocalDirectory(CurrentDirectory());
}

// The conversion thread ends first: it finishes a running conversion and
// lets the default session go before the table component does. A password
// it waits for is given up, so that the conversion ends as a cancelled one.
TForm1::~TForm1() {
  std::shared_ptr<PasswordRequest> pending;
  {
    // Setting closing_ under the same lock that AskPassword checks means each request is either
    // refused at once or seen here as pending.
    const std::lock_guard guard(password_lock_);
    closing_ = true;
    pending = std::move(pending_password_);
  }
  // Answering the pending request with none wakes the conversion thread, so that the thread's
  // destructor, which waits for posted jobs, can return.
  if (pending) FinishPasswordRequest(pending, std::nullopt);
  conversion_thread_.reset();
  // The queued ConversionDone that would restore the busy cursor does not run once the form is
  // going, so it is restored here.
  if (converting_) QApplication::restoreOverrideCursor();
}

void TForm1::SetMessageBoxHandler(MessageBoxHandler handler) {
  BoxHandler() = std::move(handler);
}

QString TForm1::ErrorBoxText(const std::string& message) {
  std::string text = message;
  // "cannot open" becomes "cannot open."; "done." and "failed!" stay as they are, since '!' sorts
  // below '.'. Bytes of 0x80 and above count as above '.' through the unsigned cast. An empty
  // message stays empty.
  if (!text.empty() && static_cast<unsigned char>(text.back()) > '.') text += '.';
  return QString::fromLocal8Bit(text);
}

// ---- Directories and drives ------------------------------------------------------------

QString TForm1::Directory() const {
  return FromLocal(directory_);
}

void TForm1::SetDirectory(const QString& path) {
  SetLocalDirectory(LocalPath(path));
}

void TForm1::SetLocalDirectory(const std::string& path) {
  // A relative path is taken against directory_, or against the process's working directory before
  // the first change.
  const std::string target = CleanPath(directory_.empty() ? CurrentDirectory() : directory_, path);
  // When chdir fails, directory_, the drive and both lists stay as they were.
  if (::chdir(target.c_str()) != 0) {
    ShowError(QString("Cannot change to directory %1").arg(FromLocal(target)));
    return;
  }
  directory_ = target;
  const QString drive = DriveOf(directory_);
  drive_directories_[drive] = directory_;
  // The flag keeps setCurrentIndex from calling DriveChange, which would call back into
  // SetLocalDirectory.
  filling_drives_ = true;
  const int index = DriveComboBox1->findData(drive);
  if (index >= 0) DriveComboBox1->setCurrentIndex(index);
  filling_drives_ = false;
  // FillFiles clears the selection, which disables Convert.
  FillDirectories();
  FillFiles();
}

void TForm1::FillDrives() {
  filling_drives_ = true;
  DriveComboBox1->clear();
  QStringList roots;
  for (const QStorageInfo& volume : QStorageInfo::mountedVolumes())
    if (volume.isValid() && volume.isReady()) roots << volume.rootPath();
  roots.removeDuplicates();
  roots.removeAll("/");
  std::sort(roots.begin(), roots.end());
  roots.prepend("/");
  for (const QString& root : roots) DriveComboBox1->addItem(root, root);
  filling_drives_ = false;
}

QString TForm1::DriveOf(const std::string& path) const {
  QString best = "/";
  size_t best_size = 1;
  for (int i = 0; i < DriveComboBox1->count(); ++i) {
    const QString root = DriveComboBox1->itemData(i).toString();
    const std::string local = LocalPath(root);
    const std::string prefix = local.ends_with('/') ? local : local + '/';
    // The longest matching root wins. For "/mnt/usb/docs" with roots "/" and "/mnt/usb", the
    // answer is "/mnt/usb". The added '/' keeps "/mnt/usb2" from matching "/mnt/usb", and
    // best_size of 1 makes "/" only the fallback.
    if ((path == local || path.starts_with(prefix)) && local.size() > best_size) {
      best = root;
      best_size = local.size();
    }
  }
  return best;
}

void TForm1::DriveChange(int index) {
  // The index is -1 while the combo box is empty after clear.
  if (filling_drives_ || index < 0) return;
  const QString root = DriveComboBox1->itemData(index).toString();
  auto remembered = drive_directories_.find(root);
  // A drive reopens at the directory last left on it, or at its root on first use.
  SetLocalDirectory(remembered != drive_directories_.end() ? remembered->second : LocalPath(root));
}

// The classic directory list: the current path from the root down, one
// entry per directory, then the current directory's subdirectories.
void TForm1::FillDirectories() {
  Direktorij->clear();
  // For "/home/a" the chain is ("/", "/"), ("home", "/home"), ("a", "/home/a"), indented by 0, 2
  // and 4 spaces. The subdirectories follow at 6.
  std::vector<std::pair<std::string, std::string>> chain = {{"/", "/"}};  // name, path
  std::string walked;
  for (const auto& part : std::filesystem::path(directory_).relative_path()) {
    walked.push_back('/');
    walked += part.string();
    chain.emplace_back(part.string(), walked);
  }
  int depth = 0;
  for (const auto& [name, path] : chain) {
    auto* item = new QListWidgetItem(QString(depth * 2, ' ') + FromLocal(name), Direktorij);
    item->setData(kLocalPathRole, QByteArray::fromStdString(path));
    ++depth;
  }
  // At this point the last row is the current directory itself, before any subdirectory is added.
  Direktorij->setCurrentRow(Direktorij->count() - 1);
  std::vector<platform::DirEntry> entries = platform::ListDirectory(directory_, "*");
  std::erase_if(entries, [](const platform::DirEntry& entry) { return !entry.directory; });
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const int order = FromLocal(a.name).compare(FromLocal(b.name), Qt::CaseInsensitive);
    // The order is case-insensitive on the decoded names, with ties broken by the raw bytes, so
    // names that differ only in case or decoding still sort in a fixed order.
    return order != 0 ? order < 0 : a.name < b.name;
  });
  // This avoids a double separator ("//name") at the root.
  const std::string prefix = directory_ == "/" ? directory_ : directory_ + "/";
  for (const platform::DirEntry& entry : entries) {
    auto* item = new QListWidgetItem(QString(depth * 2, ' ') + FromLocal(entry.name), Direktorij);
    item->setData(kLocalPathRole, QByteArray::fromStdString(prefix + entry.name));
  }
}

void TForm1::DirectoryOpen(QListWidgetItem* item) {
  if (item == nullptr) return;
  SetLocalDirectory(LocalOf(item));
}

// ---- Files -------------------------------------------------------------------------------

void TForm1::FillFiles() {
  {
    // Refilling emits no itemSelectionChanged; the two slots are called once, directly, after the
    // block ends.
    const QSignalBlocker block(Datoteka);
    Datoteka->clear();
    std::vector<platform::DirEntry> entries = platform::ListDirectory(directory_, kSettingsMask);
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    for (const platform::DirEntry& entry : entries) {
      if (entry.directory) continue;
      auto* item = new QListWidgetItem(FromLocal(entry.name), Datoteka);
      // Only the name is stored; FullLocalPath joins it to directory_, which holds because every
      // directory change refills this list.
      item->setData(kLocalPathRole, QByteArray::fromStdString(entry.name));
    }
    Datoteka->setCurrentRow(-1);
    Datoteka->clearSelection();
  }
  DatotekaChange();
  ShowSelectionStatus();
}

std::string TForm1::FullLocalPath() const {
  const QList<QListWidgetItem*> selected = Datoteka->selectedItems();
  if (selected.isEmpty()) return {};
  const std::string name = LocalOf(selected.front());
  // directory_ ends with '/' only when it is the root.
  return directory_.ends_with('/') ? directory_ + name : directory_ + '/' + name;
}

QString TForm1::FullPath() const {
  return FromLocal(FullLocalPath());
}

void TForm1::DatotekaChange() {
  Convert->setEnabled(!converting_ && !FullLocalPath().empty());
}

// ---- The Convert command -----------------------------------------------------------------

void TForm1::ConvertClick() {
  // Guarded because ConvertClick is a public slot and can be called while a conversion runs.
  if (converting_) return;
  const std::string path = FullLocalPath();
  if (path.empty()) return;
  converting_ = true;
  SetControlsEnabled(false);
  QApplication::setOverrideCursor(Qt::WaitCursor);
  // converting_ is already set here, since ShowProgress ignores calls outside a conversion.
  ShowProgress({}, 0);
  Phase->show();
  Progress->show();
  // The selected file's path joins the shown directory, so the project's
  // directory is the one the directory list shows.
  conversion_thread_->Post([this, path] {
    const Outcome outcome = RunConversion(path);
    QMetaObject::invokeMethod(
        this, [this, outcome] { ConversionDone(outcome); }, Qt::QueuedConnection);
  });
}

TForm1::Outcome TForm1::RunConversion(const std::string& path) {
  Outcome outcome;
  outcome.project = std::filesystem::path(path).filename().string();
  const auto start = platform::MonotonicNow();
  try {
    const TProject project(path);
    // The session is activated once and stays active across conversions; the conversion thread
    // deactivates it when it ends.
    TQUIRAMSession& session = TQUIRAMSession::SessionByName(Tabela.SessionName());
    if (!session.Active()) session.SetActive(true);
    const char* variable = std::getenv(kPasswordVariable);
    // An empty variable counts as unset.
    const bool from_environment = variable != nullptr && *variable != '\0';
    if (from_environment) session.AddPassword(variable);
    // The session's password event, for this conversion only: it asks
    // again after each password that did not open the table.
    int asked = 0;
    session.OnPassword = [&](TQUIRAMSession& sender, bool& again) {
      using TReason = TPasswordDialog::TReason;
      // The environment's password, when offered, has already failed by the first call. With the
      // variable set and a wrong typed password, the reasons go kEnvironment, then kWrong.
      const TReason reason = asked > 0          ? TReason::kWrong
                             : from_environment ? TReason::kEnvironment
                                                : TReason::kFirst;
      ++asked;
      const std::optional<std::string> password =
          AskPassword(outcome.project, project.TableName(), reason);
      // Without `again` the engine stops asking and raises its missing-password error.
      if (!password) return;
      sender.AddPassword(*password);
      again = true;
    };
    // The handler captures this frame's locals by reference (asked, outcome, project), so it is
    // cleared on every exit, a thrown one included.
    struct EventScope {
      TQUIRAMSession& session;
      ~EventScope() { session.OnPassword = nullptr; }
    } event_scope{session};
    outcome.conversion = converter::Convert(project, session, {.table = &Tabela});
  } catch (const std::exception& error) {
    // Any std::exception becomes a failed outcome carrying its message, and the time is still
    // measured below.
    outcome.failed = true;
    outcome.error = error.what();
  }
  outcome.seconds = std::chrono::duration<double>(platform::MonotonicNow() - start).count();
  return outcome;
}

std::optional<std::string> TForm1::AskPassword(const std::string& project, const std::string& table,
                                               TPasswordDialog::TReason reason) {
  // The request is shared, so it outlives whichever of the waiting thread, the queued
  // AnswerPassword and the destructor finishes last.
  auto request = std::make_shared<PasswordRequest>();
  {
    const std::lock_guard guard(password_lock_);
    if (closing_) return std::nullopt;
    pending_password_ = request;
  }
  const QString project_text = FromLocal(project);
  const QString table_text = FromLocal(table);
  QMetaObject::invokeMethod(
      this,
      [this, request, project_text, table_text, reason] {
        AnswerPassword(request, project_text, table_text, reason);
      },
      Qt::QueuedConnection);
  std::unique_lock wait(request->lock);
  // The predicate covers spurious wakeups and an answer that came before the wait began.
  request->answered.wait(wait, [&] { return request->done; });
  return request->password;
}

void TForm1::AnswerPassword(const std::shared_ptr<PasswordRequest>& request, const QString& project,
                            const QString& table, TPasswordDialog::TReason reason) {
  TPasswordDialog dialog(project, table, reason, this);
  // The busy cursor would hide that the dialog waits for the user.
  QApplication::setOverrideCursor(Qt::ArrowCursor);
  // An accepted but empty password counts as a cancel.
  const bool given = dialog.exec() == QDialog::Accepted && !dialog.Password().isEmpty();
  QApplication::restoreOverrideCursor();
  FinishPasswordRequest(
      request, given ? std::optional<std::string>(dialog.Password().toLocal8Bit().toStdString())
                     : std::nullopt);
}

void TForm1::FinishPasswordRequest(const std::shared_ptr<PasswordRequest>& request,
                                   std::optional<std::string> password) {
  {
    const std::lock_guard guard(password_lock_);
    // pending_password_ is cleared only when it still holds this request.
    if (pending_password_ == request) pending_password_.reset();
  }
  {
    const std::lock_guard guard(request->lock);
    // Only the first answer counts; a later one, from the dialog after the destructor gave up or
    // the other way round, does nothing.
    if (request->done) return;
    request->done = true;
    request->password = std::move(password);
  }
  request->answered.notify_all();
}

void TForm1::ConversionDone(const Outcome& outcome) {
  // converting_ is cleared before SetControlsEnabled, so that DatotekaChange can enable Convert
  // again.
  converting_ = false;
  QApplication::restoreOverrideCursor();
  Phase->hide();
  Progress->hide();
  SetControlsEnabled(true);
  const std::string& version = outcome.conversion.table_version;
  // The status line is chosen in this order: failure; converted or already current; "2.0" but not
  // convertible (kConvertedAlready); else skipped, with the version quoted, as in NAME.brx:
  // skipped: TableVersion "1.5": followed by the format message.
  if (outcome.failed)
    SetStatus(FromLocal(outcome.project + ": failed: ") + ErrorBoxText(outcome.error));
  else if (outcome.conversion.outcome != TConvertOutcome::kNotConvertible)
    SetStatus(
        FromLocal(outcome.project + ": " + ConvertedText(outcome.conversion, outcome.seconds)));
  else if (version == kConvertedVersion)
    SetStatus(kConvertedAlready);
  else
    SetStatus(FromLocal(outcome.project + ": skipped: TableVersion \"" + version +
                        "\": " + kNotInCorrectFormat));
  // The boxes come after the status line is set, so the line is already updated behind the modal
  // box.
  if (outcome.conversion.outcome == TConvertOutcome::kNotConvertible && !outcome.failed)
    ShowError(kNotInCorrectFormat);
  if (outcome.failed) ShowErrorMessage(outcome.error);
  emit ConversionFinished();
  // A close that was refused during the conversion is carried out now, after ConversionFinished.
  if (close_pending_) {
    close_pending_ = false;
    close();
  }
}

void TForm1::SetControlsEnabled(bool enabled) {
  DriveComboBox1->setEnabled(enabled);
  Direktorij->setEnabled(enabled);
  Datoteka->setEnabled(enabled);
  DatotekaChange();
}

void TForm1::ShowProgress(const QString& phase, int percent) {
  // Drops progress posts that arrive after ConversionDone has hidden the bar.
  if (!converting_) return;
  Phase->setText(phase);
  Progress->setValue(percent);
}

void TForm1::SetStatus(const QString& text) {
  Status->setText(text);
  // A long line is cut at the window's edge; its tip shows it whole.
  Status->setToolTip(text);
  Status->setAccessibleName(text);
  // The window's accessible description follows the status line.
  setAccessibleDescription(text);
}

void TForm1::ShowSelectionStatus() {
  if (converting_) return;
  const std::string path = FullLocalPath();
  QString text;
  try {
    // ReadTableVersion throwing leaves the line empty.
    if (!path.empty() && ReadTableVersion(path) == kConvertedVersion) text = kConvertedAlready;
  } catch (const std::exception&) {
    // An unreadable settings file says nothing here; Convert shows why.
  }
  SetStatus(text);
}

void TForm1::closeEvent(QCloseEvent* event) {
  if (converting_) {
    // The close is remembered and done by ConversionDone.
    close_pending_ = true;
    event->ignore();
    return;
  }
  QWidget::closeEvent(event);
}

void TForm1::ShowError(const QString& text) {
  // This path is titled kErrorBoxTitle and shows the text as given; ShowErrorMessage uses the
  // application's title and ErrorBoxText's full stop.
  if (BoxHandler()) {
    BoxHandler()(kErrorBoxTitle, text);
    return;
  }
  QMessageBox::critical(this, kErrorBoxTitle, text, QMessageBox::Ok);
}

void TForm1::ShowErrorMessage(const std::string& message) {
  const QString text = ErrorBoxText(message);
  if (BoxHandler()) {
    BoxHandler()(kApplicationTitle, text);
    return;
  }
  QMessageBox::critical(this, kApplicationTitle, text, QMessageBox::Ok);
}

}  // namespace quiram::converter
