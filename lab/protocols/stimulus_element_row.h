// One row of the stimulus editor: edits one element, holding one element of
// every type so that switching the type back shows the earlier values. Its
// limits, unit text and slew choices come from the amplifier's properties.
#pragma once

#include <QWidget>
#include <array>
#include <memory>

#include "protocols/stimulus_element.h"

struct AmpProperties;
class QDoubleSpinBox;
class QLabel;
namespace Ui {
class StimulusElementClass;
}

class StimulusElement : public QWidget {
    Q_OBJECT
public:
    // Type indexes of the type box.
    enum Type { Flat, Step, Pulse, RampUp, RampDown, DeltaY };

    // element (copied; may be null for a flat element with its defaults).
    // amp must outlive the row; null stands for the fallback properties.
    StimulusElement(QWidget* parent, const AmpProperties* amp, int index, const element_type* element);
    ~StimulusElement() override;

    void setIndex(int index);
    int getIndex() const { return index; }
    // The width the row takes in the editor: the design's 110 pixels, or
    // more when its shown labels need it.
    int settledWidth() const;
    // The element of the selected type (owned by the row), null when none is.
    element_type* currentElement();
    // Converts all six elements to the scales; the boxes keep their numbers
    // until the type is next selected.
    void rescale(double value_scale, double time_scale);
    // Follows another amplifier for limits, units and slew choices.
    void setAmp(const AmpProperties* amp);

signals:
    void removeElement(int index);
    void insertElement(int index);
    void elementChanged(int index);

public slots:
    void elementTypeChanged(int type);
    void removePressed();
    void insertPressed();
    void spinBox1Changed(double v);
    void spinBox2Changed(double v);
    void spinBox3Changed(double v);
    void spinBox4Changed(double v);
    void spinBox5Changed(double v);
    void spinBox6Changed(double v);
    void comboBoxSlewChanged(int slew);

private slots:
    void digitalOutMaskChanged(int mask);

private:
    const AmpProperties& props() const;
    void setElement(const element_type& element);
    void fillSlewChoices();
    void spinBoxChanged(int pair, double v);
    // The slew and digital_out fields of the current element.
    int* slewField();
    std::uint32_t* digitalOutField();

    std::unique_ptr<Ui::StimulusElementClass> ui;
    const AmpProperties* amp;
    int index;
    flat_element flat;
    step_element step;
    pulse_element pulse;
    delta_y_element delta_y;
    ramp_up_element ramp_up;
    ramp_down_element ramp_down;
    bool updating = false;
    double value_scale = 0.001;
    double time_scale = 0.001;
    std::array<QLabel*, 6> labels{};
    std::array<QDoubleSpinBox*, 6> boxes{};
};
