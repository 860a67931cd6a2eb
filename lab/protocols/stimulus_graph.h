// A small OpenGL widget that draws the stimulus of a stimulus editor as a red
// line on white, every sweep one after the other. It paints with QPainter;
// its GL hooks only set a pixel-aligned projection.
#pragma once

#include <QOpenGLFunctions>
#include <QOpenGLWidget>

class StimulusEditor;

class QPelmoraStimulusGraph : public QOpenGLWidget, protected QOpenGLFunctions {
    Q_OBJECT
public:
    explicit QPelmoraStimulusGraph(QWidget* parent = nullptr);
    ~QPelmoraStimulusGraph() override;

    // The editor whose stimulus is drawn (not owned); none draws only white.
    void setEditor(StimulusEditor* editor_new) { editor = editor_new; }

protected:
    void initializeGL() override;
    void resizeGL(int w, int h) override;
    void paintGL() override;
    void paintEvent(QPaintEvent* event) override;

private:
    StimulusEditor* editor = nullptr;
};
