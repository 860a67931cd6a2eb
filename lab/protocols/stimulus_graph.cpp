/*
 * Paints the editor's stimulus with QPainter in paintEvent. Each repaint asks the editor for its
 * segments and sweep count, and stimulusGraphLines turns them into lines fitted to the widget's
 * current size, so nothing is cached between paints.
 */
#include "protocols/stimulus_graph.h"

#include <QPainter>

#include "protocols/segment_plot.h"
#include "protocols/stimulus_editor.h"

QPelmoraStimulusGraph::QPelmoraStimulusGraph(QWidget* parent) : QOpenGLWidget(parent) {
    setAutoFillBackground(false);
    QPalette p = palette();
    p.setBrush(QPalette::All, QPalette::Window, QBrush(Qt::white));
    setPalette(p);
}

QPelmoraStimulusGraph::~QPelmoraStimulusGraph() = default;

void QPelmoraStimulusGraph::initializeGL() {
    initializeOpenGLFunctions();
    glDisable(GL_DEPTH_TEST);
}

// The core profile has no fixed-function matrices: QPainter sets its own
// pixel-aligned projection, so only the viewport is kept here.
void QPelmoraStimulusGraph::resizeGL(int w, int h) { glViewport(0, 0, w, h); }

// Empty because the paintEvent override replaces the base handler that would call it.
void QPelmoraStimulusGraph::paintGL() {}

void QPelmoraStimulusGraph::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::white);
    // The white fill comes first, so a graph without an editor still clears its area.
    if (!editor) return;
    int sweeps = 1;
    const auto segments = editor->renderedSegments(sweeps);
    painter.setPen(Qt::red);
    for (const GraphLine& l : stimulusGraphLines(segments, sweeps, width(), height()))
        painter.drawLine(QPointF(l.x1, l.y1), QPointF(l.x2, l.y2));
}
