// Message kinds of the controller link: the int32 that starts every message payload after the start request.
#pragma once

#include <QtGlobal>

namespace controllerlink
{
enum Kind : qint32
{
    Tiles = 0,        // view -> host: tile request; host -> view: tiles
    Descriptions = 1, // host -> view: object descriptions and stars
    Model = 2,        // view -> host: model request; host -> view: one model
    Exposure = 3      // both directions: an exposure value
};
} // namespace controllerlink
