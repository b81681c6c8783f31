// The window's controls as designed, and its lifetime: start-up on creation, shutdown on destruction.

#include "ui/main_window.h"

#include "recording/call_state.h"
#include "ui/check_list_box.h"
#include "ui/recordings_list.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QKeyEvent>
#include <QListWidget>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>

namespace {
constexpr int DesignedLeft = 192, DesignedTop = 135;
constexpr int DesignedClientWidth = 926, DesignedClientHeight = 276;
constexpr int LogHeight = 110;
constexpr int LogMostLines = 10000;
constexpr int LeftColumnWidth = 185;
constexpr int ActiveCallItemHeight = 13;
constexpr int ListUpdateIntervalMs = 100;
constexpr int ColumnWidths[TRecordingsModel::ColumnCount] = {60, 180, 60, 110, 110, 100, 100};

QFont PixelFont(const char* family, int pixelHeight) {
  QFont font(QString::fromLatin1(family));
  font.setPixelSize(pixelHeight);
  return font;
}

// Runs a handler on every event of one type that reaches the watched object, before the object itself
// handles it as usual.
class TEventHook final : public QObject {
 public:
  TEventHook(QObject* watched, QEvent::Type type, std::function<void(const QEvent&)> handler)
      : QObject(watched), FType(type), FHandler(std::move(handler)) {
    watched->installEventFilter(this);
  }
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == FType) FHandler(*event);
    return false;
  }

 private:
  QEvent::Type FType;
  std::function<void(const QEvent&)> FHandler;
};
}  // namespace

TfmTalvanne::TfmTalvanne(TStartOptions options, QWidget* parent) : QWidget(parent), FOptions(std::move(options)) {
  FEvents = new RecordingEvents(this);
  BuildControls();
  // The window takes every close (it handles none itself): from then on no error report shows, since one
  // left open would keep the program running without its window.
  new TEventHook(this, QEvent::Close, [this](const QEvent&) { EndReports(); });
  Guard([this] { FormCreate(); });
}

TfmTalvanne::~TfmTalvanne() {
  // An error report still open goes first, while the window it reports back to is whole.
  qDeleteAll(findChildren<QMessageBox*>(Qt::FindDirectChildrenOnly));
  hide();
  FormDestroy();
  // Then the components: the client object here, the controls and the timer with the widget.
  FSkype.reset();
}

void TfmTalvanne::BuildControls() {
  setObjectName("fmTalvanne");
  setWindowTitle("Talvanne");
  setWindowIcon(QIcon(QStringLiteral(":/talvanne.svg")));
  setFont(PixelFont("Liberation Sans", 11));  // the designed "MS Sans Serif", 11 pixels
  move(DesignedLeft, DesignedTop);
  resize(DesignedClientWidth, DesignedClientHeight);

  auto* windowLayout = new QVBoxLayout(this);
  windowLayout->setContentsMargins(0, 0, 0, 0);
  windowLayout->setSpacing(0);

  meLog = new QPlainTextEdit(this);
  meLog->setObjectName("meLog");
  meLog->setReadOnly(true);
  meLog->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  meLog->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  meLog->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  meLog->setFont(PixelFont("Courier New", 12));
  meLog->setFixedHeight(LogHeight);
  // A recorder runs for weeks: the log keeps its newest lines, the oldest leave it first.
  meLog->setMaximumBlockCount(LogMostLines);
  meLog->setPlainText("meLog");
  windowLayout->addWidget(meLog);

  pnMain = new QWidget(this);
  pnMain->setObjectName("pnMain");
  windowLayout->addWidget(pnMain, 1);
  auto* mainLayout = new QHBoxLayout(pnMain);
  mainLayout->setContentsMargins(0, 0, 0, 0);
  mainLayout->setSpacing(0);

  Panel2 = new QWidget(pnMain);
  Panel2->setObjectName("Panel2");
  Panel2->setFixedWidth(LeftColumnWidth);
  mainLayout->addWidget(Panel2);

  btnRecordSelected = new QPushButton("Record Checked", Panel2);
  btnRecordSelected->setObjectName("btnRecordSelected");
  btnRecordSelected->setGeometry(84, 4, 97, 25);
  connect(btnRecordSelected, &QPushButton::clicked, this, [this] { Guard([this] { btnRecordSelectedClick(); }); });

  auto* checkList = new TCheckListBox(Panel2);
  checkList->setObjectName("clbActiveCalls");
  checkList->setGeometry(0, 32, 181, 133);
  checkList->SetItemHeight(ActiveCallItemHeight);
  checkList->setSortingEnabled(false);
  clbActiveCalls = checkList;

  // Added after Panel2 so that the left column comes first in the row, as designed.
  lvCalls = new QTreeView(pnMain);
  lvCalls->setObjectName("lvCalls");
  lvCalls->setRootIsDecorated(false);
  lvCalls->setItemsExpandable(false);
  lvCalls->setUniformRowHeights(true);
  lvCalls->setSelectionBehavior(QAbstractItemView::SelectRows);
  lvCalls->setSelectionMode(QAbstractItemView::SingleSelection);
  lvCalls->setEditTriggers(QAbstractItemView::NoEditTriggers);
  FListModel = new TRecordingsModel(this);
  lvCalls->setModel(FListModel);
  lvCalls->setItemDelegate(new TLevelMeterDelegate(this, lvCalls));
  lvCalls->header()->setStretchLastSection(false);
  lvCalls->header()->setMinimumSectionSize(0);  // columns can be narrowed to nothing, as designed
  for (int column = 0; column < TRecordingsModel::ColumnCount; ++column)
    lvCalls->header()->resizeSection(column, ColumnWidths[column]);
  // As the designed list's double-click event, anywhere in the list; only the left button's stops a recording.
  new TEventHook(lvCalls->viewport(), QEvent::MouseButtonDblClick, [this](const QEvent& event) {
    if (static_cast<const QMouseEvent&>(event).button() == Qt::LeftButton) Guard([this] { lvCallsDblClick(); });
  });
  // From the keyboard too: Delete, and the menu key (or the right button) for "Stop recording".
  new TEventHook(lvCalls, QEvent::KeyPress, [this](const QEvent& event) {
    const auto& key = static_cast<const QKeyEvent&>(event);
    if (key.key() == Qt::Key_Delete && !key.isAutoRepeat()) Guard([this] { StopSelectedRecording(); });
  });
  lvCalls->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(lvCalls, &QWidget::customContextMenuRequested, this, &TfmTalvanne::ShowRecordingMenu);
  mainLayout->addWidget(lvCalls, 1);

  setTabOrder(meLog, lvCalls);
  setTabOrder(lvCalls, btnRecordSelected);
  setTabOrder(btnRecordSelected, clbActiveCalls);

  trmListUpdate = new QTimer(this);
  trmListUpdate->setObjectName("trmListUpdate");
  trmListUpdate->setInterval(ListUpdateIntervalMs);
  connect(trmListUpdate, &QTimer::timeout, this, [this] { Guard([this] { trmListUpdateTimer(); }); });
  connect(trmListUpdate, &QTimer::timeout, this, [this] { Guard([this] { ReadWaitingAudio(); }); });
  // Enabled from creation; the first tick comes from the event loop, after start-up. It stops at a tick that
  // finds no recording and no change of the active calls, and starts again with either.
  trmListUpdate->start();
}

void TfmTalvanne::WakeListTimer() {
  if (!trmListUpdate->isActive()) trmListUpdate->start();
}

void TfmTalvanne::SetListRowCount(int count) {
  FListModel->SetRowCount(count);
  if (count > 0) WakeListTimer();  // running times, sizes and meters change
}

void TfmTalvanne::RemoveListRow(const TCallState* record) { FListModel->RemoveRow(FCalls->IndexOf(record)); }
