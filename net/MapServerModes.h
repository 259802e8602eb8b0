// Request modes of the map-server protocol: the mode byte of a request header, which updated() and failed() of
// the worker carry back. Every sender and reader of a mode names it from here.
#pragma once

#include <QtGlobal>

namespace mapserver
{
constexpr uchar kStart = 0;              // once to each worker right after its thread starts
constexpr uchar kStop = 1;               // from every owner to each of its workers at shutdown
constexpr uchar kHostCheck = 2;          // the mode checkHost() reports its connection flag with
constexpr uchar kVector2D = 4;           // 2D vector tile request
constexpr uchar kVector3D = 5;           // 3D vector tile request
constexpr uchar kRelief = 6;             // relief tile request
constexpr uchar kPointHeight = 17;       // 2D view: terrain height at one point
constexpr uchar kRaster = 51;            // raster tile request
constexpr uchar kObjectInformation = 54; // 2D view: information about the map object at a point
constexpr uchar kModel = 66;             // 3D controller: one object model
constexpr uchar kKeepAlive = 101;        // every 60 s to each worker
} // namespace mapserver
