#include "skype/skype.h"

class TSkype::Impl {};
TSkype::TSkype(QObject* owner) : QObject(owner) { throw EOleSysError("not built yet"); }
TSkype::~TSkype() = default;
void TSkype::Attach(int, bool) {}
IConvertPtr TSkype::Convert() { return nullptr; }
ICallCollectionPtr TSkype::ActiveCalls() { return nullptr; }
