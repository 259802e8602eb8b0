/*
 * Ties the two pattern samplers to fixed texture units when the program is built, then on each
 * begin binds the style's texture to the unit its sampler reads.
 */
#include "view2d/CTexturedTechnics.h"

#include <QOpenGLFunctions_4_5_Compatibility>

CTexturedTechnics::CTexturedTechnics(int programNumber) : CDrawTechnics(programNumber)
{
    m_patternIs1DLocation = uniform("patternIs1D");
    // Sampler values are kept in the program object, so setting them once is enough; glUniform1i
    // writes to the current program, hence the glUseProgram pair.
    if (isLinked()) {
        gl()->glUseProgram(program());
        gl()->glUniform1i(uniform("tex"), 0);
        gl()->glUniform1i(uniform("tex1D"), 1);
        gl()->glUseProgram(0);
    }
}

void CTexturedTechnics::begin(int byteOffset)
{
    CDrawTechnics::begin(byteOffset);
    if (!isLinked())
        return;
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    if (patternIs1D()) {
        f->glActiveTexture(GL_TEXTURE1);
        f->glBindTexture(GL_TEXTURE_1D, style().texture);
    } else {
        f->glActiveTexture(GL_TEXTURE0);
        f->glBindTexture(GL_TEXTURE_2D, style().texture);
    }
    f->glActiveTexture(GL_TEXTURE0);
    f->glUniform1i(m_patternIs1DLocation, patternIs1D() ? 1 : 0);
}

void CTexturedTechnics::setWrap(GLenum wrapS, GLenum wrapT)
{
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    const GLenum target = patternIs1D() ? GL_TEXTURE_1D : GL_TEXTURE_2D;
    // glTexParameteri changes whatever is bound to the active unit, so call this after begin, with
    // the same style.
    f->glActiveTexture(patternIs1D() ? GL_TEXTURE1 : GL_TEXTURE0);
    f->glTexParameteri(target, GL_TEXTURE_WRAP_S, GLint(wrapS));
    if (!patternIs1D())
        f->glTexParameteri(target, GL_TEXTURE_WRAP_T, GLint(wrapT));
    f->glActiveTexture(GL_TEXTURE0);
}
