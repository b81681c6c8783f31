#pragma once
// While it lives (around the construction of the application object), a display that cannot be opened
// ends the program with one clear line on standard error and status 1, instead of Qt's abort with its
// advice to reinstall. The platform's own messages meanwhile are held: the reason goes into that line,
// and when the display opens they are passed on as usual.

#include <QtGlobal>

class DisplayCheck {
 public:
  DisplayCheck();
  ~DisplayCheck();
  DisplayCheck(const DisplayCheck&) = delete;
  DisplayCheck& operator=(const DisplayCheck&) = delete;
};
