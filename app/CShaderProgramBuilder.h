#pragma once

#include "app/GLObject.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <array>

// Builds one GL program from stage files (or texts) on the current context.
//
// Each stage is put together as
//   "#version N[ profile]"             the program's version, or the stage's own (setStageVersion)
//   "#define NAME VALUE" lines         in the order given
//   the bindless header               (":/gl/bindless.glsl", when useBindless() was called)
//   the shared headers                 program-wide ones first, then the stage's own, in the order given
//   the stage's text
// which is the order the bindless header asks for (it may enable an extension, so only the version and defines
// come before it).
//
// Every log line starts with the program's name: 'program "NAME": ...'. A stage that cannot be read or does not
// compile, a link error, or a stage that samples more textures than the context gives it (GL_MAX_*_TEXTURE_IMAGE_UNITS,
// counted over the active sampler uniforms with their array sizes) is logged with the GL log and makes build()
// return an empty program: the caller skips its pass then. A successful build logs the sampler count per stage.
class CShaderProgramBuilder
{
public:
    enum Stage
    {
        Vertex,
        TessControl,
        TessEvaluation,
        Geometry,
        Fragment,
        Compute,
        StageCount
    };

    explicit CShaderProgramBuilder(const QString& name, int version = 450);

    CShaderProgramBuilder& setVersion(int version, const QByteArray& profile = QByteArray());
    CShaderProgramBuilder& setStageVersion(Stage stage, int version);
    CShaderProgramBuilder& define(const QByteArray& name, const QByteArray& value = QByteArray());
    CShaderProgramBuilder& define(const QByteArray& name, int value);
    // A shared header file (a Qt resource ":/..." or a path) put into every stage.
    CShaderProgramBuilder& addHeader(const QString& file);
    // Puts the bindless header into every stage.
    CShaderProgramBuilder& useBindless();
    // A stage from a file, with headers of its own after the shared ones.
    CShaderProgramBuilder& addStage(Stage stage, const QString& file, const QStringList& stageHeaders = {});
    // A stage from its text (without a "#version" line: the builder writes it).
    CShaderProgramBuilder& addStageSource(Stage stage, const QByteArray& text, const QStringList& stageHeaders = {});
    // glBindAttribLocation before the link.
    CShaderProgramBuilder& bindAttribute(const QByteArray& attribute, GLuint location);

    // Compiles and links on the current context; an empty program on any failure (logged).
    GLProgram build();

    const QString& name() const { return m_name; }
    // Compile and link messages of the last build, each line starting with the program's name.
    QString log() const { return m_log.join(QLatin1Char('\n')); }
    // The text a stage was compiled from in the last build (empty for stages not in the program).
    QByteArray stageText(Stage stage) const { return m_built[stage]; }
    // Active samplers of a stage after the last successful link, and the context's limit for that stage.
    int samplerCount(Stage stage) const { return m_samplers[stage]; }
    int samplerLimit(Stage stage) const { return m_limits[stage]; }

    static const char* stageName(Stage stage);

private:
    struct StageInput
    {
        Stage stage;
        QString file; // empty for a text
        QByteArray text;
        QStringList headers;
    };

    void fail(const QString& message, const QByteArray& glLog = QByteArray());
    bool assemble(const StageInput& input, QByteArray& text);
    void countSamplers(GLuint program);

    QString m_name;
    int m_version;
    QByteArray m_profile;
    std::array<int, StageCount> m_stageVersions{};
    QByteArray m_defines;
    QStringList m_headers;
    bool m_bindless = false;
    QList<StageInput> m_stages;
    QList<QPair<QByteArray, GLuint>> m_attributes;

    QStringList m_log;
    std::array<QByteArray, StageCount> m_built;
    std::array<int, StageCount> m_samplers{};
    std::array<int, StageCount> m_limits{};
};
