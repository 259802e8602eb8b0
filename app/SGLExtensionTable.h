#pragma once

#include <QtGui/qopengl.h>

// The extension entry points and two capability flags of one context. One table per view and per worker context,
// all zero until the loaders (GLExtensions.h) fill it. Where a context lacks bindless or sparse support, the
// loaders fill the entries with the substitute layer (BindlessSubstitute.h), so callers use the table the same way.
struct SGLExtensionTable
{
    PFNGLGETTEXTUREHANDLEARBPROC glGetTextureHandleARB = nullptr;
    PFNGLMAKETEXTUREHANDLERESIDENTARBPROC glMakeTextureHandleResidentARB = nullptr;
    PFNGLMAKETEXTUREHANDLENONRESIDENTARBPROC glMakeTextureHandleNonResidentARB = nullptr;
    PFNGLISTEXTUREHANDLERESIDENTARBPROC glIsTextureHandleResidentARB = nullptr;
    PFNGLGETIMAGEHANDLEARBPROC glGetImageHandleARB = nullptr;
    PFNGLMAKEIMAGEHANDLERESIDENTARBPROC glMakeImageHandleResidentARB = nullptr;
    PFNGLMAKEIMAGEHANDLENONRESIDENTARBPROC glMakeImageHandleNonResidentARB = nullptr;
    PFNGLUNIFORMHANDLEUI64ARBPROC glUniformHandleui64ARB = nullptr;
    PFNGLTEXTUREIMAGE3DEXTPROC glTextureImage3DEXT = nullptr;
    PFNGLTEXTUREIMAGE2DEXTPROC glTextureImage2DEXT = nullptr;
    PFNGLTEXTUREIMAGE1DEXTPROC glTextureImage1DEXT = nullptr;
    PFNGLMULTIDRAWARRAYSINDIRECTCOUNTARBPROC glMultiDrawArraysIndirectCountARB = nullptr;
    PFNGLMULTIDRAWELEMENTSINDIRECTCOUNTARBPROC glMultiDrawElementsIndirectCountARB = nullptr;
    PFNGLBUFFERPAGECOMMITMENTARBPROC glBufferPageCommitmentARB = nullptr;
    void (*unusedEntry0)() = nullptr; // no loader fills it
    PFNGLNAMEDBUFFERPAGECOMMITMENTEXTPROC glNamedBufferPageCommitmentEXT = nullptr;
    PFNGLTEXPAGECOMMITMENTARBPROC glTexPageCommitmentARB = nullptr;
    PFNGLTEXTUREPAGECOMMITMENTEXTPROC glTexturePageCommitmentEXT = nullptr;
    void (*unusedEntries[4])() = {nullptr, nullptr, nullptr, nullptr}; // no loader fills them
    bool conservativeRaster = false;                                   // context has GL_NV_conservative_raster
    bool fillRectangle = false;                                        // context has GL_NV_fill_rectangle
};
