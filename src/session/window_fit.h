#pragma once
// The window opens at its designed place and size unless some part of it, frame included, would lie
// outside the available area of the screen it opens on (a high scale factor, a high font dpi, a small
// screen): then it is moved into that area, and where it is still too big, shrunk to it.

#include <QRect>

class QWidget;

// The frame geometry that lies inside `available`: `frame` itself when it does, else moved in, and
// shrunk to `available` in a dimension where it is larger.
QRect FittedFrame(const QRect& frame, const QRect& available);

// Fits the window when it first shows and again while the window manager settles its frame (the frame's
// size is only known once the window manager has put it around the window), for a few seconds at most.
void KeepOnScreenAtFirstShow(QWidget* window);
