/*
 * Maps a technique number to a newly allocated drawing technique and to the bytes its vertices
 * reach. The two switches are keyed by the same numbers, so a change in one technique's vertex
 * attributes needs its entry in the second kept in step.
 */
#include "view2d/IDrawTechnics.h"

#include "view2d/CFlatLine_wide.h"
#include "view2d/CFlatOutline.h"
#include "view2d/CFlatTechnics.h"
#include "view2d/CTexturedFill.h"
#include "view2d/CTexturedLine.h"
#include "view2d/CTexturedLine_narrow.h"
#include "view2d/CTexturedLine_nonperiodic.h"
#include "view2d/CTexturedOutline.h"
#include "view2d/CTexturedPoint.h"

IDrawTechnics* createDrawTechnics(int number)
{
    switch (number) {
    case 1:
        return new CFlatLine_wide;
    case 2:
        return new CFlatOutline;
    case 3:
        return new CFlatTechnics(3);
    case 4:
        return new CTexturedFill;
    case 5:
        return new CTexturedLine;
    case 6:
        return new CTexturedLine_narrow;
    case 7:
        return new CTexturedLine_nonperiodic;
    case 8:
        return new CTexturedOutline;
    case 9:
        return new CTexturedPoint;
    default:
        return new CFlatTechnics(3);
    }
}

int drawTechnicsVertexBytes(int number)
{
    // Numbers 3 and 4 need the position alone, as does an unknown number, which matches the flat
    // technique the factory falls back to.
    switch (number) {
    case 1:
    case 2:
    case 6:
    case 7:
    case 9:
        return 6; // position and one 2-byte attribute at +4
    case 5:
    case 8:
        return 8; // position, normal at +4, running length at +6
    default:
        return 4;
    }
}
