/*
 * Gives the exchanged containers the runtime type names that Qt needs to carry them through queued
 * signals.
 */
#include "net/VisualAnswerTypes.h"

void registerTileAnswerType()
{
    qRegisterMetaType<TileAnswer>("TileAnswer");
}

void registerTileRequestDataType()
{
    qRegisterMetaType<TileRequestData>("TileRequestData");
}

void registerObject3DAnswerDataType()
{
    qRegisterMetaType<Object3DAnswerData>("Object3DAnswerData");
}
