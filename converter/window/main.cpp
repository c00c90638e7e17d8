// BrannochConvert: the converter's window program.
#include <QApplication>

#include "converter/window/main_window.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(quiram::converter::kApplicationTitle);
  quiram::converter::TForm1 form;
  form.show();
  return QApplication::exec();
}
