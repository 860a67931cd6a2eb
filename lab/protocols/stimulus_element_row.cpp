/*
 * Edits one stimulus element through labelled spin boxes, a slew list and a digital-output mask.
 * The row keeps an element of each type, and the index of the type box decides which one the boxes
 * show and write. elementTypeChanged copies the selected element into the boxes; the change slots
 * copy single values back and emit elementChanged with the row's index. Both directions share the
 * updating flag: while it is set, the slots return at once, so filling the boxes does not write
 * into the elements. Limits, units and slew names come from props().
 */
#include "protocols/stimulus_element_row.h"

#include <QIcon>
#include <QLayout>
#include <algorithm>

#include "protocols/amp_properties.h"
#include "shell/helpers.h"
#include "ui_stimulus_element_row.h"

namespace {
// Indexed like the Type enum: the constructor adds the icons in this order, and the box's current
// index is then used as a Type. A reordering here must be made in the enum too.
const char* const type_icons[6] = {"images/stimulus_flat.png",     "images/stimulus_step.png",
                                   "images/stimulus_pulse.png",    "images/stimulus_ramp_up.png",
                                   "images/stimulus_ramp_down.png", "images/stimulus_pulse_delta_y.png"};

// Limits of one spin box in the numbers it displays, not in the amplifier's units.
struct Range {
    double min, max, step;
    int decimals;
};
}  // namespace

// The order matters: setupUi creates the widgets that the label and box arrays point to, the type
// and slew lists are filled before an element is selected, and the signals are connected last, so
// that the initial filling calls no slot.
StimulusElement::StimulusElement(QWidget* parent, const AmpProperties* amp_in, int index_in,
                                 const element_type* element)
    : QWidget(parent), ui(new Ui::StimulusElementClass), amp(amp_in), index(index_in) {
    value_scale = props().valueScale();
    time_scale = 0.001;
    // All six elements get the same scales, not just the shown one, so a later type switch finds
    // its numbers in the row's units.
    for (element_type* e : std::initializer_list<element_type*>{&flat, &step, &pulse, &delta_y, &ramp_up, &ramp_down}) {
        e->value_scale = value_scale;
        e->time_scale = time_scale;
    }
    ui->setupUi(this);
    labels = {ui->label1, ui->label2, ui->label3, ui->label4, ui->label5, ui->label6};
    boxes = {ui->doubleSpinBox1, ui->doubleSpinBox2, ui->doubleSpinBox3,
             ui->doubleSpinBox4, ui->doubleSpinBox5, ui->doubleSpinBox6};
    ui->label_Index->setText(QString::number(index + 1));
    updating = true;
    for (const char* icon : type_icons) ui->comboBox->addItem(QIcon(QString(icon)), QString());
    updating = false;
    fillSlewChoices();
    if (element)
        setElement(*element);
    else
        elementTypeChanged(Flat);

    connect(ui->comboBox, &QComboBox::currentIndexChanged, this, &StimulusElement::elementTypeChanged);
    connect(ui->pushButton_Remove, &QPushButton::pressed, this, &StimulusElement::removePressed);
    connect(ui->pushButton_InsertAfter, &QPushButton::pressed, this, &StimulusElement::insertPressed);
    connect(ui->widget_DigitalOuts, &DigitalOutPattern::maskChanged, this, &StimulusElement::digitalOutMaskChanged);
    void (StimulusElement::*changed[6])(double) = {&StimulusElement::spinBox1Changed, &StimulusElement::spinBox2Changed,
                                                 &StimulusElement::spinBox3Changed, &StimulusElement::spinBox4Changed,
                                                 &StimulusElement::spinBox5Changed, &StimulusElement::spinBox6Changed};
    for (int i = 0; i < 6; ++i) connect(boxes[i], &QDoubleSpinBox::valueChanged, this, changed[i]);
    connect(ui->comboBox_Slew, &QComboBox::currentIndexChanged, this, &StimulusElement::comboBoxSlewChanged);
}

// Defined here because the unique_ptr needs the complete Ui class to delete it, and the header
// only declares that class.
StimulusElement::~StimulusElement() = default;

int StimulusElement::settledWidth() const { return std::max(110, layout()->totalMinimumSize().width()); }

const AmpProperties& StimulusElement::props() const {
    // Built on first use and shared by all rows without an amplifier; being static, it can be
    // returned by reference.
    static const AmpProperties fallback = AmpProperties::fallback();
    return amp ? *amp : fallback;
}

// Only the slew list is rebuilt at once. The limits and unit text are read through props() when
// elementTypeChanged next runs.
void StimulusElement::setAmp(const AmpProperties* amp_new) {
    amp = amp_new;
    const bool was = updating;
    updating = true;
    fillSlewChoices();
    updating = was;
}

void StimulusElement::fillSlewChoices() {
    // Clearing and filling the list changes its current index, which would otherwise reach
    // comboBoxSlewChanged and overwrite the element's slew. The earlier flag is restored rather
    // than cleared, so a caller that has already set it stays guarded.
    const bool was = updating;
    updating = true;
    ui->comboBox_Slew->clear();
    const AmpProperties& p = props();
    for (int i = 0; i < p.props_ex.slew_count; ++i) {
        QString text;
        if (p.valid) {
            const wchar_t* label = nullptr;
            // When the label can't be read, the text stays empty but the item is still added
            // below, because an item's position is the slew index stored in the element.
            if (pelmora_get_slew_label(p.handle, i, &label) == PELMORA_ERR_OK && label)
                text = unit_label_text(QString::fromStdString(wstring_to_string(label)));
        } else {
            text = QString("Slew %1").arg(i);
        }
        ui->comboBox_Slew->addItem(text);
    }
    ui->comboBox_Slew->setEnabled(p.props_ex.slew_count >= 1);
    updating = was;
}

void StimulusElement::setIndex(int index_new) {
    // Zero-based inside and in the signals, one-based on the label: index 2 shows as 3.
    index = index_new;
    ui->label_Index->setText(QString::number(index + 1));
}

// Points at a member of the row, so the pointer follows later edits of that type, but after a type
// switch it still refers to the earlier type's element.
element_type* StimulusElement::currentElement() {
    switch (ui->comboBox->currentIndex()) {
        case Flat: return &flat;
        case Step: return &step;
        case Pulse: return &pulse;
        case RampUp: return &ramp_up;
        case RampDown: return &ramp_down;
        case DeltaY: return &delta_y;
        default: return nullptr;
    }
}

// The new scales are also remembered, since setElement converts each incoming element to them.
void StimulusElement::rescale(double value_scale_new, double time_scale_new) {
    for (element_type* e : std::initializer_list<element_type*>{&flat, &step, &pulse, &delta_y, &ramp_up, &ramp_down})
        e->rescale(value_scale_new, time_scale_new);
    value_scale = value_scale_new;
    time_scale = time_scale_new;
}

void StimulusElement::setElement(const element_type& element) {
    // Works on a clone, so the caller's element keeps its own scales.
    std::unique_ptr<element_type> copy = element.clone();
    copy->rescale(value_scale, time_scale);
    int type = -1;
    if (auto* e = dynamic_cast<flat_element*>(copy.get())) flat = *e, type = Flat;
    else if (auto* e = dynamic_cast<step_element*>(copy.get())) step = *e, type = Step;
    else if (auto* e = dynamic_cast<pulse_element*>(copy.get())) pulse = *e, type = Pulse;
    else if (auto* e = dynamic_cast<ramp_up_element*>(copy.get())) ramp_up = *e, type = RampUp;
    else if (auto* e = dynamic_cast<ramp_down_element*>(copy.get())) ramp_down = *e, type = RampDown;
    else if (auto* e = dynamic_cast<delta_y_element*>(copy.get())) delta_y = *e, type = DeltaY;
    // An element of another class leaves the row as it was.
    if (type < 0) return;
    // The guard silences the box's own signal, and the explicit call after it fills the boxes
    // exactly once, even when the type index was already the current one and no signal would have
    // come.
    updating = true;
    ui->comboBox->setCurrentIndex(type);
    updating = false;
    elementTypeChanged(type);
}

int* StimulusElement::slewField() {
    switch (ui->comboBox->currentIndex()) {
        case Flat: return &flat.slew;
        case Step: return &step.slew;
        case Pulse: return &pulse.slew;
        case RampUp: return &ramp_up.slew;
        case RampDown: return &ramp_down.slew;
        case DeltaY: return &delta_y.slew;
        default: return nullptr;
    }
}

std::uint32_t* StimulusElement::digitalOutField() {
    switch (ui->comboBox->currentIndex()) {
        case Flat: return &flat.digital_out;
        case Step: return &step.digital_out;
        case Pulse: return &pulse.digital_out;
        case RampUp: return &ramp_up.digital_out;
        case RampDown: return &ramp_down.digital_out;
        case DeltaY: return &delta_y.digital_out;
        default: return nullptr;
    }
}

// Builds the list of label, limits and value for the type, then spreads it over the six boxes. The
// order of the pairs must match the field order in spinBoxChanged, which writes by box position.
void StimulusElement::elementTypeChanged(int type) {
    if (updating) return;
    updating = true;
    ui->label_Slew->show();
    ui->comboBox_Slew->show();
    const pelmora_hw_props& p = props().props;
    const pelmora_hw_props_ex_01& x = props().props_ex;
    const double S = props().valueScale();
    const QString U = QString::fromStdString(props().unitText());
    // Dividing by the value scale turns the amplifier's limits into displayed numbers: with S =
    // 0.001, a maximum of 0.2 becomes 200.
    const Range V{p.stimulus_value_min / S, p.stimulus_value_max / S, p.stimulus_value_lsb / S, 3};
    // Seconds to milliseconds. The minimum is one duration step, so a time of zero can't be
    // entered.
    const Range T{1000 * p.stimulus_segment_duration_lsb, 1000 * p.stimulus_segment_duration_max,
                  1000 * p.stimulus_segment_duration_lsb, 3};
    const Range count{1, 255, 1, 0};
    struct Pair {
        QString label;
        Range range;
        double value;
    };
    std::vector<Pair> pairs;
    switch (type) {
        case Flat: pairs = {{"Amplitude " + U, V, flat.amplitude}, {"Duration (ms)", T, flat.duration}}; break;
        case Step:
            pairs = {{"Delay (ms)", T, step.delay}, {"Amplitude " + U, V, step.amplitude},
                     {"Duration (ms)", T, step.duration}};
            break;
        case Pulse:
            pairs = {{"Delay (ms)", T, pulse.delay}, {"Amplitude " + U, V, pulse.amplitude},
                     {"Duration (ms)", T, pulse.duration}, {"Tail (ms)", T, pulse.tail}};
            break;
        case RampUp:
            pairs = {{"Initial Value " + U, V, ramp_up.initial},
                     {"Step Size " + U, {0, x.stimulus_fine_max / S, p.stimulus_value_lsb / S, 3}, ramp_up.step_size},
                     {"Step Duration (ms)", T, ramp_up.step_duration},
                     {"Step Count (#)", count, double(ramp_up.step_count)}};
            break;
        case RampDown:
            pairs = {{"Initial Value " + U, V, ramp_down.initial},
                     {"Step Size " + U, {0, -x.stimulus_fine_min / S, p.stimulus_value_lsb / S, 3}, ramp_down.step_size},
                     {"Step Duration (ms)", T, ramp_down.step_duration},
                     {"Step Count (#)", count, double(ramp_down.step_count)}};
            break;
        case DeltaY:
            pairs = {{"Initial " + U, V, delta_y.initial}, {"Delta " + U, V, delta_y.delta},
                     {"Duration (ms)", T, delta_y.duration}};
            break;
        default: break;
    }
    // Boxes past the end of the list are hidden: Flat has two pairs, so boxes 1 and 2 show and 3
    // to 6 disappear.
    for (int i = 0; i < 6; ++i) {
        const bool shown = i < static_cast<int>(pairs.size());
        labels[i]->setVisible(shown);
        boxes[i]->setVisible(shown);
        if (!shown) continue;
        labels[i]->setText(pairs[i].label);
        // Decimals and range come before the value, because setValue rounds and clamps to whatever
        // is in force; with the previous type's limits the new value could be cut.
        boxes[i]->setDecimals(pairs[i].range.decimals);
        boxes[i]->setRange(pairs[i].range.min, pairs[i].range.max);
        boxes[i]->setSingleStep(pairs[i].range.step);
        boxes[i]->setValue(pairs[i].value);
    }
    // The guard is still set here, so selecting the slew and the mask only displays them.
    if (const int* slew = slewField()) ui->comboBox_Slew->setCurrentIndex(*slew);
    if (const std::uint32_t* mask = digitalOutField()) ui->widget_DigitalOuts->setMask(static_cast<int>(*mask));
    // A settled row widens for longer labels ("Amplitude (mV)", "Step Duration (ms)").
    if (minimumWidth() > 0 && minimumWidth() == maximumWidth()) {
        // Equal, nonzero minimum and maximum widths mark a row whose width has been fixed. Both
        // are set again so that it stays fixed: a layout needing 130 pixels gives 130, one needing
        // 90 gives 110.
        const int width = settledWidth();
        setMinimumWidth(width);
        setMaximumWidth(width);
    }
    // Sent with the guard still set, so a directly connected slot that sets this row's boxes
    // causes no second round of signals.
    emit elementChanged(index);
    updating = false;
}

void StimulusElement::removePressed() { emit removeElement(index); }
// Asks for the position after this row: index 2 requests a new element at 3.
void StimulusElement::insertPressed() { emit insertElement(index + 1); }

// Stores one box's value in the current element; pair counts from 1.
void StimulusElement::spinBoxChanged(int pair, double v) {
    if (updating) return;
    // The fields that boxes 1 to 4 write, per type; a ramp's box 4 is its count.
    std::array<double*, 4> fields{};
    int* count = nullptr;
    switch (ui->comboBox->currentIndex()) {
        case Flat: fields = {&flat.amplitude, &flat.duration, nullptr, nullptr}; break;
        case Step: fields = {&step.delay, &step.amplitude, &step.duration, nullptr}; break;
        case Pulse: fields = {&pulse.delay, &pulse.amplitude, &pulse.duration, &pulse.tail}; break;
        case RampUp:
            fields = {&ramp_up.initial, &ramp_up.step_size, &ramp_up.step_duration, nullptr};
            count = &ramp_up.step_count;
            break;
        case RampDown:
            fields = {&ramp_down.initial, &ramp_down.step_size, &ramp_down.step_duration, nullptr};
            count = &ramp_down.step_count;
            break;
        case DeltaY: fields = {&delta_y.initial, &delta_y.delta, &delta_y.duration, nullptr}; break;
        default: break;
    }
    // For RampUp with pair 4 and v = 12.0, fields[3] is null, so the count branch stores the
    // integer 12. The count has its own pointer because it is an int and the other fields are
    // doubles.
    if (pair >= 1 && pair <= 4 && fields[pair - 1])
        *fields[pair - 1] = v;
    else if (pair == 4 && count)
        *count = static_cast<int>(v);
    emit elementChanged(index);
}

void StimulusElement::spinBox1Changed(double v) { spinBoxChanged(1, v); }
void StimulusElement::spinBox2Changed(double v) { spinBoxChanged(2, v); }
void StimulusElement::spinBox3Changed(double v) { spinBoxChanged(3, v); }
void StimulusElement::spinBox4Changed(double v) { spinBoxChanged(4, v); }
void StimulusElement::spinBox5Changed(double v) { spinBoxChanged(5, v); }
void StimulusElement::spinBox6Changed(double) {}

void StimulusElement::comboBoxSlewChanged(int slew) {
    if (updating) return;
    if (int* f = slewField()) *f = slew;
    emit elementChanged(index);
}

void StimulusElement::digitalOutMaskChanged(int mask) {
    if (updating) return;
    // The mask travels as an int but is stored unsigned with the same 32 bits, reversing the cast
    // made when the mask is shown.
    if (std::uint32_t* f = digitalOutField()) *f = static_cast<std::uint32_t>(mask);
    emit elementChanged(index);
}
