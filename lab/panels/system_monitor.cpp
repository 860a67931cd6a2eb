/*
 * Polls the amplifier's monitor readings on a timer and shows them in two tables, one for the main
 * board and one with a column per slot. Each timeout runs update, which asks the library for the
 * counts, builds a table if it is too small, and then writes the results into the existing cells.
 * The refresh box sets the timer's interval. A failed library call stops the timer, and choosing
 * another nonzero interval starts it again.
 */
#include "panels/system_monitor.h"

#include <QFont>
#include <QTableWidgetItem>

#include "pelmora_amp.h"
#include "shell/prompts.h"
#include "ui_system_monitor.h"

namespace {

// The caller hands the item to a table, which then owns it and deletes it on clear().
QTableWidgetItem* monitorItem(const QString& text, int point_size, Qt::Alignment alignment) {
    auto* item = new QTableWidgetItem(text);
    item->setFont(QFont(QStringLiteral("Courier New"), point_size));
    item->setTextAlignment(alignment);
    return item;
}

QString wide(const wchar_t* text) { return QString::fromWCharArray(text, int(wcsnlen(text, PELMORA_TEXT_SIZE))); }

}  // namespace

SystemMonitor::SystemMonitor(int handle, QWidget* parent)
    : QDialog(parent), ui(new Ui::SystemMonitor), handle(handle) {
    ui->setupUi(this);
    connect(ui->pushButton_Exit, &QPushButton::clicked, this, &QDialog::close);
    connect(ui->spinBox_RefreshInterval, &QSpinBox::valueChanged, this, &SystemMonitor::updateTimerInterval);
    connect(&timer, &QTimer::timeout, this, &SystemMonitor::update);
    // Started explicitly because the box signals only a changed value; if it already held 200, the
    // next line alone would start nothing.
    timer.start(200);
    ui->spinBox_RefreshInterval->setValue(200);
}

SystemMonitor::~SystemMonitor() { delete ui; }

void SystemMonitor::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    if (event->type() == QEvent::LanguageChange) ui->retranslateUi(this);
}

// An interval of 0 stops the polling. Writing the value back keeps the box in step when the call
// comes from elsewhere; from the box itself the value is equal, so no second signal follows.
void SystemMonitor::updateTimerInterval(int ms) {
    if (ms != 0)
        timer.start(ms);
    else
        timer.stop();
    ui->spinBox_RefreshInterval->setValue(ms);
}

// Hides QWidget::update, so calling update() on this class takes a reading instead of scheduling a
// repaint.
void SystemMonitor::update() {
    int result_count = 0, per_controller = 0, per_slot = 0;
    if (pelmora_system_monitor_run(handle, &result_count, &per_controller, &per_slot) != 0) {
        timer.stop();
        return;
    }
    ui->groupBox_MainBoard->setEnabled(per_controller != 0);
    ui->groupBox_DaughterBoards->setEnabled(per_slot != 0);
    ui->label_DaughterBoardsNA->setVisible(per_slot == 0);
    if (per_controller == 0 && per_slot == 0) {
        // Nothing to show, ever: one box, then the dialog goes.
        timer.stop();
        // The timer is stopped before the box opens, since timeouts arriving while it is open
        // could enter update again and raise another box.
        informationOk(this, QStringLiteral("System Monitor"),
                      QStringLiteral("System Monitor is not currently supported with your amplifier."));
        close();
    }
    pelmora_hw_props props{};
    if (pelmora_get_hw_props(handle, &props) != 0) {
        timer.stop();
        return;
    }
    const int nslots = std::max(0, props.nslots);

    QSystemMonitorTable* main = ui->tableWidget_MainBoard;
    // Rebuilt only when there are no columns or too few rows, so an ordinary refresh just replaces
    // texts. A smaller count later leaves the table at its size.
    if (main->columnCount() == 0 || main->rowCount() < per_controller) {
        main->clear();
        main->setColumnCount(1);
        main->setRowCount(std::max(0, per_controller));
        auto* header = new QTableWidgetItem(nslots != 0 ? QStringLiteral("Slot 0") : QString());
        header->setFont(QFont(QStringLiteral("Courier New"), 10));
        main->setHorizontalHeaderItem(0, header);
        for (int row = 0; row < per_controller; ++row) {
            main->setVerticalHeaderItem(row, monitorItem(QString(), 8, Qt::AlignRight | Qt::AlignVCenter));
            main->setItem(row, 0, monitorItem(QString(), 8, Qt::AlignRight | Qt::AlignVCenter));
        }
    }
    QSystemMonitorTable* daughters = ui->tableWidget_DaughterBoards;
    if (daughters->columnCount() < nslots || daughters->rowCount() < per_slot) {
        daughters->clear();
        daughters->setColumnCount(nslots);
        daughters->setRowCount(std::max(0, per_slot));
        // Headings count from 1 because slot 0 is the main board: column 0 is headed Slot 1,
        // matching the board_index - 1 used below.
        for (int slot = 0; slot < nslots; ++slot)
            daughters->setHorizontalHeaderItem(
                slot, monitorItem(QStringLiteral("Slot %1").arg(slot + 1), 8, Qt::AlignRight | Qt::AlignVCenter));
        for (int row = 0; row < per_slot; ++row) {
            daughters->setVerticalHeaderItem(row, monitorItem(QString(), 8, Qt::AlignRight | Qt::AlignVCenter));
            for (int slot = 0; slot < nslots; ++slot) daughters->setItem(row, slot, monitorItem(QString(), 8, Qt::AlignRight));
        }
    }

    for (int i = 0; i < result_count; ++i) {
        pelmora_system_monitor_result result{};
        // Leaves the loop rather than the method, so readings already written stay and the cells
        // are still resized.
        if (pelmora_system_monitor_get(handle, i, &result) != 0) {
            timer.stop();
            break;
        }
        // Board 0 goes to the single column of the main table, board n to column n - 1 of the
        // other: board 3, result 2 lands in row 2, column 2.
        QSystemMonitorTable* table = result.board_index == 0 ? main : daughters;
        const int row = result.board_result_index;
        const int column = result.board_index == 0 ? 0 : result.board_index - 1;
        // A reading outside the rows and columns built from the counts is dropped.
        if (result.board_index < 0 || row < 0 || row >= table->rowCount() || column >= table->columnCount()) continue;
        // A row has one heading for all slots, so the label of the last result written to the row
        // stands.
        QTableWidgetItem* header = table->verticalHeaderItem(row);
        if (header) header->setText(wide(result.label));
        QTableWidgetItem* cell = table->item(row, column);
        // Three decimals with the unit directly after: 3.3 with unit V reads 3.300V.
        if (cell) cell->setText(QString::number(result.value, 'f', 3) + wide(result.units));
    }
    // Comes after the texts are set, so the sizes can follow the new contents.
    main->adjustCellSizes();
    daughters->adjustCellSizes();
}
