// Program entry: the application, the one window with the real client component, the event loop.

#include "ui/main_window.h"

#include <QApplication>

#include <sys/resource.h>

namespace {
// Every recording holds two listeners, their connections, two files and two encoder processes with their
// pipes: hundreds of recordings need thousands of descriptors, more than the usual soft limit.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}
}  // namespace

int main(int argc, char** argv) {
  RaiseDescriptorLimit();
  QApplication app(argc, argv);

  TStartOptions options;
  options.arguments = QCoreApplication::arguments().mid(1);
  options.programFile = QCoreApplication::applicationFilePath();
  options.createSkype = [](QObject* owner) -> std::unique_ptr<ISkype> { return std::make_unique<TSkype>(owner); };

  TfmTalvanne fmTalvanne(std::move(options));
  fmTalvanne.show();
  return app.exec();
}
