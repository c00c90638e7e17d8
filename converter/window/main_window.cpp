#include "converter/window/main_window.h"

#include <unistd.h>

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QStorageInfo>
#include <algorithm>

#include "converter/conversion.h"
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

}  // namespace

TForm1::TForm1(QWidget* parent) : QWidget(parent) {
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

  Tabela.SetName("Tabela");
  Tabela.SetExclusive(true);
  Tabela.SetAutoDisplayLabels(false);
  Tabela.SetCopyOnAppend(false);

  connect(Datoteka, &QListWidget::itemSelectionChanged, this, &TForm1::DatotekaChange);
  connect(Direktorij, &QListWidget::itemActivated, this, &TForm1::DirectoryOpen);
  connect(DriveComboBox1, &QComboBox::currentIndexChanged, this, &TForm1::DriveChange);
  connect(Convert, &QPushButton::clicked, this, &TForm1::ConvertClick);

  FillDrives();
  SetDirectory(QDir::currentPath());
}

TForm1::~TForm1() = default;

void TForm1::SetMessageBoxHandler(MessageBoxHandler handler) {
  BoxHandler() = std::move(handler);
}

QString TForm1::ErrorBoxText(const std::string& message) {
  std::string text = message;
  if (!text.empty() && static_cast<unsigned char>(text.back()) > '.') text += '.';
  return QString::fromLocal8Bit(text);
}

// ---- Directories and drives ------------------------------------------------------------

void TForm1::SetDirectory(const QString& path) {
  const QString target = QDir::cleanPath(QDir(directory_).absoluteFilePath(path));
  if (::chdir(LocalPath(target).c_str()) != 0) {
    ShowError(QString("Cannot change to directory %1").arg(target));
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

QString TForm1::DriveOf(const QString& path) const {
  QString best = "/";
  for (int i = 0; i < DriveComboBox1->count(); ++i) {
    const QString root = DriveComboBox1->itemData(i).toString();
    const QString prefix = root.endsWith('/') ? root : root + '/';
    if ((path == root || path.startsWith(prefix)) && root.size() > best.size()) best = root;
  }
  return best;
}

void TForm1::DriveChange(int index) {
  if (filling_drives_ || index < 0) return;
  const QString root = DriveComboBox1->itemData(index).toString();
  auto remembered = drive_directories_.find(root);
  SetDirectory(remembered != drive_directories_.end() ? remembered->second : root);
}

// The classic directory list: the current path from the root down, one
// entry per directory, then the current directory's subdirectories.
void TForm1::FillDirectories() {
  Direktorij->clear();
  QStringList chain;
  for (QDir dir(directory_);;) {
    chain.prepend(dir.absolutePath());
    if (dir.isRoot() || !dir.cdUp()) break;
  }
  int depth = 0;
  for (const QString& path : chain) {
    const QString name = path == "/" ? QString("/") : QDir(path).dirName();
    auto* item = new QListWidgetItem(QString(depth * 2, ' ') + name, Direktorij);
    item->setData(Qt::UserRole, path);
    ++depth;
  }
  Direktorij->setCurrentRow(Direktorij->count() - 1);
  const QStringList subdirectories =
      QDir(directory_)
          .entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden,
                     QDir::Name | QDir::IgnoreCase);
  for (const QString& name : subdirectories) {
    auto* item = new QListWidgetItem(QString(depth * 2, ' ') + name, Direktorij);
    item->setData(Qt::UserRole, QDir(directory_).absoluteFilePath(name));
  }
}

void TForm1::DirectoryOpen(QListWidgetItem* item) {
  if (item == nullptr) return;
  SetDirectory(item->data(Qt::UserRole).toString());
}

// ---- Files -------------------------------------------------------------------------------

void TForm1::FillFiles() {
  {
    const QSignalBlocker block(Datoteka);
    Datoteka->clear();
    std::vector<platform::DirEntry> entries =
        platform::ListDirectory(LocalPath(directory_), kSettingsMask);
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    for (const platform::DirEntry& entry : entries)
      if (!entry.directory) Datoteka->addItem(FromLocal(entry.name));
    Datoteka->setCurrentRow(-1);
    Datoteka->clearSelection();
  }
  DatotekaChange();
}

QString TForm1::FullPath() const {
  const QList<QListWidgetItem*> selected = Datoteka->selectedItems();
  if (selected.isEmpty()) return {};
  const QString name = selected.front()->text();
  return directory_.endsWith('/') ? directory_ + name : directory_ + '/' + name;
}

void TForm1::DatotekaChange() {
  Convert->setEnabled(!FullPath().isEmpty());
}

// ---- The Convert command -----------------------------------------------------------------

void TForm1::ConvertClick() {
  try {
    const QString path = FullPath();
    if (path.isEmpty()) return;
    // The selected file's path joins the shown directory, so the project's
    // directory is the one the directory list shows.
    const TConvertOutcome outcome = ConvertProject(TProject(LocalPath(path)), Tabela);
    if (outcome == TConvertOutcome::kNotConvertible) ShowError(kNotInCorrectFormat);
  } catch (const std::exception& error) {
    ShowException(error);
  }
}

void TForm1::ShowError(const QString& text) {
  if (BoxHandler()) {
    BoxHandler()(kErrorBoxTitle, text);
    return;
  }
  QMessageBox::critical(this, kErrorBoxTitle, text, QMessageBox::Ok);
}

void TForm1::ShowException(const std::exception& error) {
  const QString text = ErrorBoxText(error.what());
  if (BoxHandler()) {
    BoxHandler()(kApplicationTitle, text);
    return;
  }
  QMessageBox::critical(this, kApplicationTitle, text, QMessageBox::Ok);
}

}  // namespace quiram::converter
