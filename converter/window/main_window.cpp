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
#include <filesystem>

#include "components/quiram_session.h"
#include "converter/conversion.h"
#include "converter/window/conversion_thread.h"
#include "support/database_error.h"
#include "support/platform_file.h"

namespace quiram::converter {

namespace {

// The client area that the original window's outer size of 372 x 459
// leaves inside its frame; the window manager adds its own frame here.
constexpr int kClientWidth = 364;
constexpr int kClientHeight = 425;
constexpr int kFontPointSize = 8;
constexpr const char* kErrorBoxTitle = "Error";
// Raw bytes of a path or name, kept in the lists' items.
constexpr int kLocalPathRole = Qt::UserRole;

TForm1::MessageBoxHandler& BoxHandler() {
  static TForm1::MessageBoxHandler handler;
  return handler;
}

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
  std::filesystem::path full(path);
  if (full.is_relative()) full = std::filesystem::path(base) / full;
  std::string clean = full.lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean.empty() ? std::string("/") : clean;
}

std::string CurrentDirectory() {
  std::error_code error;
  const std::filesystem::path current = std::filesystem::current_path(error);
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

  connect(Datoteka, &QListWidget::itemSelectionChanged, this, &TForm1::DatotekaChange);
  connect(Direktorij, &QListWidget::itemActivated, this, &TForm1::DirectoryOpen);
  connect(DriveComboBox1, &QComboBox::currentIndexChanged, this, &TForm1::DriveChange);
  connect(Convert, &QPushButton::clicked, this, &TForm1::ConvertClick);

  FillDrives();
  SetLocalDirectory(CurrentDirectory());
}

// The conversion thread ends first: it finishes a running conversion and
// lets the default session go before the table component does.
TForm1::~TForm1() {
  conversion_thread_.reset();
  if (converting_) QApplication::restoreOverrideCursor();
}

void TForm1::SetMessageBoxHandler(MessageBoxHandler handler) {
  BoxHandler() = std::move(handler);
}

QString TForm1::ErrorBoxText(const std::string& message) {
  std::string text = message;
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
  const std::string target = CleanPath(directory_.empty() ? CurrentDirectory() : directory_, path);
  if (::chdir(target.c_str()) != 0) {
    ShowError(QString("Cannot change to directory %1").arg(FromLocal(target)));
    return;
  }
  directory_ = target;
  const QString drive = DriveOf(directory_);
  drive_directories_[drive] = directory_;
  filling_drives_ = true;
  const int index = DriveComboBox1->findData(drive);
  if (index >= 0) DriveComboBox1->setCurrentIndex(index);
  filling_drives_ = false;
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
    if ((path == local || path.starts_with(prefix)) && local.size() > best_size) {
      best = root;
      best_size = local.size();
    }
  }
  return best;
}

void TForm1::DriveChange(int index) {
  if (filling_drives_ || index < 0) return;
  const QString root = DriveComboBox1->itemData(index).toString();
  auto remembered = drive_directories_.find(root);
  SetLocalDirectory(remembered != drive_directories_.end() ? remembered->second : LocalPath(root));
}

// The classic directory list: the current path from the root down, one
// entry per directory, then the current directory's subdirectories.
void TForm1::FillDirectories() {
  Direktorij->clear();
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
  Direktorij->setCurrentRow(Direktorij->count() - 1);
  std::vector<platform::DirEntry> entries = platform::ListDirectory(directory_, "*");
  std::erase_if(entries, [](const platform::DirEntry& entry) { return !entry.directory; });
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const int order = FromLocal(a.name).compare(FromLocal(b.name), Qt::CaseInsensitive);
    return order != 0 ? order < 0 : a.name < b.name;
  });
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
    const QSignalBlocker block(Datoteka);
    Datoteka->clear();
    std::vector<platform::DirEntry> entries = platform::ListDirectory(directory_, kSettingsMask);
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    for (const platform::DirEntry& entry : entries) {
      if (entry.directory) continue;
      auto* item = new QListWidgetItem(FromLocal(entry.name), Datoteka);
      item->setData(kLocalPathRole, QByteArray::fromStdString(entry.name));
    }
    Datoteka->setCurrentRow(-1);
    Datoteka->clearSelection();
  }
  DatotekaChange();
}

std::string TForm1::FullLocalPath() const {
  const QList<QListWidgetItem*> selected = Datoteka->selectedItems();
  if (selected.isEmpty()) return {};
  const std::string name = LocalOf(selected.front());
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
  if (converting_) return;
  const std::string path = FullLocalPath();
  if (path.empty()) return;
  converting_ = true;
  SetControlsEnabled(false);
  QApplication::setOverrideCursor(Qt::WaitCursor);
  ShowProgress({}, 0);
  Phase->show();
  Progress->show();
  // The selected file's path joins the shown directory, so the project's
  // directory is the one the directory list shows.
  conversion_thread_->Post([this, path] {
    Outcome outcome;
    try {
      outcome.not_convertible =
          converter::Convert(TProject(path), TQUIRAMSession::SessionByName(Tabela.SessionName()),
                             {.table = &Tabela})
              .outcome == TConvertOutcome::kNotConvertible;
    } catch (const std::exception& error) {
      outcome.failed = true;
      outcome.error = error.what();
    }
    QMetaObject::invokeMethod(
        this, [this, outcome] { ConversionDone(outcome); }, Qt::QueuedConnection);
  });
}

void TForm1::ConversionDone(const Outcome& outcome) {
  converting_ = false;
  QApplication::restoreOverrideCursor();
  Phase->hide();
  Progress->hide();
  SetControlsEnabled(true);
  if (outcome.not_convertible) ShowError(kNotInCorrectFormat);
  if (outcome.failed) ShowErrorMessage(outcome.error);
  emit ConversionFinished();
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
  if (!converting_) return;
  Phase->setText(phase);
  Progress->setValue(percent);
}

void TForm1::closeEvent(QCloseEvent* event) {
  if (converting_) {
    close_pending_ = true;
    event->ignore();
    return;
  }
  QWidget::closeEvent(event);
}

void TForm1::ShowError(const QString& text) {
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
