/*
 * Records the parts of a GL program through chained setters and turns them into a linked program
 * in build(). The setters touch no GL, so a builder can be filled without a context; build() needs
 * one current on its thread. For each stage it has assemble() join the text, compiles and attaches
 * it, then links, and countSamplers() checks the result against the context's limits. Failures go
 * through fail() into the log and end in an empty program. The recorded parts outlive a build,
 * while the log, stage texts and sampler numbers describe the last one only.
 */
#include "app/CShaderProgramBuilder.h"

#include "app/CSetUpEventPump.h"
#include "app/DiagnosticsLog.h"
#include "app/GLCurrent.h"
#include "app/ShaderSource.h"

#include <QDebug>
#include <QOpenGLContext>
#include <QOpenGLFunctions_4_5_Compatibility>

#include <algorithm>
#include <vector>

namespace
{
const char* const kBindlessHeader = ":/gl/bindless.glsl";

// Indexed by Stage, as are the two tables below: an entry must stand at the position its stage has
// in the enum, or a stage is compiled as another type or counted against the wrong limit.
constexpr GLenum kShaderTypes[CShaderProgramBuilder::StageCount] = {GL_VERTEX_SHADER,          GL_TESS_CONTROL_SHADER,
                                                                    GL_TESS_EVALUATION_SHADER, GL_GEOMETRY_SHADER,
                                                                    GL_FRAGMENT_SHADER,        GL_COMPUTE_SHADER};

constexpr GLenum kReferencedBy[CShaderProgramBuilder::StageCount] = {
    GL_REFERENCED_BY_VERTEX_SHADER,   GL_REFERENCED_BY_TESS_CONTROL_SHADER, GL_REFERENCED_BY_TESS_EVALUATION_SHADER,
    GL_REFERENCED_BY_GEOMETRY_SHADER, GL_REFERENCED_BY_FRAGMENT_SHADER,     GL_REFERENCED_BY_COMPUTE_SHADER};

// GL names the fragment stage's limit without a stage, so GL_MAX_TEXTURE_IMAGE_UNITS belongs at
// the Fragment position.
constexpr GLenum kUnitLimits[CShaderProgramBuilder::StageCount] = {GL_MAX_VERTEX_TEXTURE_IMAGE_UNITS,
                                                                   GL_MAX_TESS_CONTROL_TEXTURE_IMAGE_UNITS,
                                                                   GL_MAX_TESS_EVALUATION_TEXTURE_IMAGE_UNITS,
                                                                   GL_MAX_GEOMETRY_TEXTURE_IMAGE_UNITS,
                                                                   GL_MAX_TEXTURE_IMAGE_UNITS,
                                                                   GL_MAX_COMPUTE_TEXTURE_IMAGE_UNITS};

// Tells the uniforms that take texture units from the others by looking the type up in a fixed
// list. A type not listed, such as an image or a float, counts as no sampler, so a new sampler
// type has to be added here to be counted.
bool isSamplerType(GLenum type)
{
    static const GLenum kSamplers[] = {
        GL_SAMPLER_1D,
        GL_SAMPLER_2D,
        GL_SAMPLER_3D,
        GL_SAMPLER_CUBE,
        GL_SAMPLER_1D_SHADOW,
        GL_SAMPLER_2D_SHADOW,
        GL_SAMPLER_1D_ARRAY,
        GL_SAMPLER_2D_ARRAY,
        GL_SAMPLER_1D_ARRAY_SHADOW,
        GL_SAMPLER_2D_ARRAY_SHADOW,
        GL_SAMPLER_2D_MULTISAMPLE,
        GL_SAMPLER_2D_MULTISAMPLE_ARRAY,
        GL_SAMPLER_CUBE_SHADOW,
        GL_SAMPLER_BUFFER,
        GL_SAMPLER_2D_RECT,
        GL_SAMPLER_2D_RECT_SHADOW,
        GL_SAMPLER_CUBE_MAP_ARRAY,
        GL_SAMPLER_CUBE_MAP_ARRAY_SHADOW,
        GL_INT_SAMPLER_1D,
        GL_INT_SAMPLER_2D,
        GL_INT_SAMPLER_3D,
        GL_INT_SAMPLER_CUBE,
        GL_INT_SAMPLER_1D_ARRAY,
        GL_INT_SAMPLER_2D_ARRAY,
        GL_INT_SAMPLER_2D_MULTISAMPLE,
        GL_INT_SAMPLER_2D_MULTISAMPLE_ARRAY,
        GL_INT_SAMPLER_BUFFER,
        GL_INT_SAMPLER_2D_RECT,
        GL_INT_SAMPLER_CUBE_MAP_ARRAY,
        GL_UNSIGNED_INT_SAMPLER_1D,
        GL_UNSIGNED_INT_SAMPLER_2D,
        GL_UNSIGNED_INT_SAMPLER_3D,
        GL_UNSIGNED_INT_SAMPLER_CUBE,
        GL_UNSIGNED_INT_SAMPLER_1D_ARRAY,
        GL_UNSIGNED_INT_SAMPLER_2D_ARRAY,
        GL_UNSIGNED_INT_SAMPLER_2D_MULTISAMPLE,
        GL_UNSIGNED_INT_SAMPLER_2D_MULTISAMPLE_ARRAY,
        GL_UNSIGNED_INT_SAMPLER_BUFFER,
        GL_UNSIGNED_INT_SAMPLER_2D_RECT,
        GL_UNSIGNED_INT_SAMPLER_CUBE_MAP_ARRAY,
    };
    return std::find(std::begin(kSamplers), std::end(kSamplers), type) != std::end(kSamplers);
}

// Prefers the function table set for the current code and asks the current context only when there
// is none; null when no context is current either, which build() reports before any GL call.
QOpenGLFunctions_4_5_Compatibility* functions()
{
    if (QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions())
        return f;
    QOpenGLContext* context = QOpenGLContext::currentContext();
    return context ? context->versionFunctions<QOpenGLFunctions_4_5_Compatibility>() : nullptr;
}

QByteArray infoLog(QOpenGLFunctions_4_5_Compatibility* f, GLuint object, bool program)
{
    GLint length = 0;
    if (program)
        f->glGetProgramiv(object, GL_INFO_LOG_LENGTH, &length);
    else
        f->glGetShaderiv(object, GL_INFO_LOG_LENGTH, &length);
    // GL's length includes the terminating null, so 1 stands for an empty log just as 0 does.
    if (length <= 1)
        return QByteArray();
    QByteArray text(length, '\0');
    GLsizei written = 0;
    if (program)
        f->glGetProgramInfoLog(object, length, &written, text.data());
    else
        f->glGetShaderInfoLog(object, length, &written, text.data());
    // The written count leaves out the terminator, so this cuts off the null and any space that
    // was not filled.
    text.truncate(std::max(0, written));
    return text.trimmed();
}
} // namespace

CShaderProgramBuilder::CShaderProgramBuilder(const QString& name, int version) : m_name(name), m_version(version)
{}

const char* CShaderProgramBuilder::stageName(Stage stage)
{
    static const char* const kNames[StageCount] = {
        "vertex", "tessellation control", "tessellation evaluation", "geometry", "fragment", "compute"};
    return stage >= 0 && stage < StageCount ? kNames[stage] : "unknown";
}

CShaderProgramBuilder& CShaderProgramBuilder::setVersion(int version, const QByteArray& profile)
{
    m_version = version;
    m_profile = profile;
    return *this;
}

// A version of 0 puts the stage back on the program's version, because assemble() takes 0 as not
// set.
CShaderProgramBuilder& CShaderProgramBuilder::setStageVersion(Stage stage, int version)
{
    m_stageVersions[stage] = version;
    return *this;
}

// Appends to one text that every stage gets. Nothing replaces an earlier define of the same name;
// both lines reach the compiler.
CShaderProgramBuilder& CShaderProgramBuilder::define(const QByteArray& name, const QByteArray& value)
{
    m_defines += "#define " + name;
    if (!value.isEmpty())
        m_defines += ' ' + value;
    m_defines += '\n';
    return *this;
}

// The number is written out as text, so a value of 0 gives "#define NAME 0" and not the form
// without a value.
CShaderProgramBuilder& CShaderProgramBuilder::define(const QByteArray& name, int value)
{
    return define(name, QByteArray::number(value));
}

CShaderProgramBuilder& CShaderProgramBuilder::addHeader(const QString& file)
{
    m_headers << file;
    return *this;
}

CShaderProgramBuilder& CShaderProgramBuilder::useBindless()
{
    m_bindless = true;
    return *this;
}

CShaderProgramBuilder& CShaderProgramBuilder::addStage(Stage stage, const QString& file,
                                                       const QStringList& stageHeaders)
{
    m_stages.append(StageInput{stage, file, QByteArray(), stageHeaders});
    return *this;
}

// The empty file name is what makes assemble() use the text. An empty text is passed on to the
// compiler, whereas an empty file is refused as unreadable.
CShaderProgramBuilder& CShaderProgramBuilder::addStageSource(Stage stage, const QByteArray& text,
                                                             const QStringList& stageHeaders)
{
    m_stages.append(StageInput{stage, QString(), text, stageHeaders});
    return *this;
}

CShaderProgramBuilder& CShaderProgramBuilder::bindAttribute(const QByteArray& attribute, GLuint location)
{
    m_attributes.append(qMakePair(attribute, location));
    return *this;
}

// Logs the message and then each non-blank line of the GL log with the prefix of its own, so that
// a line is still traceable to its program when several programs log. It only records: the caller
// has to return the empty program itself.
void CShaderProgramBuilder::fail(const QString& message, const QByteArray& glLog)
{
    const QString prefix = QStringLiteral("program \"%1\": ").arg(m_name);
    m_log << prefix + message;
    qWarning().noquote() << m_log.last();
    for (const QByteArray& line : glLog.split('\n')) {
        if (line.trimmed().isEmpty())
            continue;
        m_log << prefix + QString::fromUtf8(line);
        qWarning().noquote() << m_log.last();
    }
}

// Puts a stage's whole source into text, replacing what it held. On false the failure is already
// logged and text is incomplete, so it must not be compiled.
bool CShaderProgramBuilder::assemble(const StageInput& input, QByteArray& text)
{
    const int version = m_stageVersions[input.stage] ? m_stageVersions[input.stage] : m_version;
    text = "#version " + QByteArray::number(version);
    if (!m_profile.isEmpty())
        text += ' ' + m_profile;
    text += '\n';
    text += m_defines;
    QStringList headers;
    if (m_bindless)
        headers << QString::fromLatin1(kBindlessHeader);
    headers << m_headers << input.headers;
    for (const QString& header : qAsConst(headers)) {
        const QByteArray bytes = readFileBytes(header);
        // Only the bytes tell whether the read worked, so an existing but empty header fails the
        // build as well.
        if (bytes.isEmpty()) {
            fail(QStringLiteral("cannot read the header %1 of the %2 stage").arg(header, stageName(input.stage)));
            return false;
        }
        // A header without a final newline gets one; otherwise its last line would run into the
        // next file's first, and an "#endif" followed by "#define A" would become a single broken
        // line.
        text += bytes;
        if (!bytes.endsWith('\n'))
            text += '\n';
    }
    if (input.file.isEmpty()) {
        text += input.text;
        return true;
    }
    const QByteArray bytes = readFileBytes(input.file);
    if (bytes.isEmpty()) {
        fail(QStringLiteral("cannot read the %1 stage %2").arg(stageName(input.stage), input.file));
        return false;
    }
    text += bytes;
    return true;
}

GLProgram CShaderProgramBuilder::build()
{
    // Clears the last build's results first, so that a build that fails early does not show old
    // ones. The sampler counts and limits stay 0 unless the link succeeds.
    m_log.clear();
    m_built.fill(QByteArray());
    m_samplers.fill(0);
    m_limits.fill(0);
    QOpenGLFunctions_4_5_Compatibility* f = functions();
    if (!f) {
        fail(QStringLiteral("no OpenGL 4.5 context is current"));
        return GLProgram();
    }
    if (m_stages.isEmpty()) {
        fail(QStringLiteral("has no stages"));
        return GLProgram();
    }

    GLProgram program = GLProgram::create();
    if (!program.isValid()) {
        fail(QStringLiteral("glCreateProgram failed"));
        return GLProgram();
    }
    // Keeps the shader objects past the loop, since they are detached by name after the link.
    std::vector<GLShader> shaders;
    for (const StageInput& input : qAsConst(m_stages)) {
        QByteArray text;
        if (!assemble(input, text))
            return GLProgram();
        // Stored before the compile, so stageText() also gives the text of a stage that did not
        // compile, which is what the line numbers in its log refer to.
        m_built[input.stage] = text;
        // Each compile and the link may take seconds on a software renderer: a set-up lets a window close in between.
        CSetUpEventPump::pump();
        GLShader shader = GLShader::create(kShaderTypes[input.stage]);
        const char* source = text.constData();
        const GLint length = text.size();
        f->glShaderSource(shader, 1, &source, &length);
        f->glCompileShader(shader);
        GLint compiled = GL_FALSE;
        f->glGetShaderiv(shader, GL_COMPILE_STATUS, &compiled);
        if (compiled != GL_TRUE) {
            const QString what = input.file.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(input.file);
            fail(QStringLiteral("%1 stage does not compile%2").arg(stageName(input.stage), what),
                 infoLog(f, shader, false));
            return GLProgram();
        }
        f->glAttachShader(program, shader);
        shaders.push_back(std::move(shader));
    }
    // Attribute locations take effect at the next link only, so they have to be bound before it.
    for (const auto& attribute : qAsConst(m_attributes))
        f->glBindAttribLocation(program, attribute.second, attribute.first.constData());
    CSetUpEventPump::pump();
    f->glLinkProgram(program);
    CSetUpEventPump::pump();
    GLint linked = GL_FALSE;
    f->glGetProgramiv(program, GL_LINK_STATUS, &linked);
    if (linked != GL_TRUE) {
        fail(QStringLiteral("does not link"), infoLog(f, program, true));
        return GLProgram();
    }
    // The linked program keeps its executable without the shaders. GL holds a deleted shader for
    // as long as it is attached, so detaching lets them really go.
    for (const GLShader& shader : shaders)
        f->glDetachShader(program, shader);

    countSamplers(program);
    QStringList counts;
    bool withinLimits = true;
    // Goes through all stages before giving up, so that one build logs each stage that is over its
    // limit. A stage may use its limit in full: 16 of 16 passes, 17 of 16 fails.
    for (const StageInput& input : qAsConst(m_stages)) {
        const Stage s = input.stage;
        counts << QStringLiteral("%1 %2/%3").arg(QLatin1String(stageName(s))).arg(m_samplers[s]).arg(m_limits[s]);
        if (m_samplers[s] > m_limits[s]) {
            fail(QStringLiteral("the %1 stage samples %2 textures, more than the %3 units it has")
                     .arg(QLatin1String(stageName(s)))
                     .arg(m_samplers[s])
                     .arg(m_limits[s]));
            withinLimits = false;
        }
    }
    if (!withinLimits)
        return GLProgram();
    m_log << QStringLiteral("program \"%1\": samplers %2").arg(m_name, counts.join(QStringLiteral(", ")));
    qCDebug(lcStartupDiagnostics).noquote() << m_log.last();
    return program;
}

// Needs a linked program and adds to m_samplers, which build() has set to 0 before. An array adds
// its full size to each stage that references it: a sampler2D[4] read by the vertex and fragment
// stages adds 4 to both.
void CShaderProgramBuilder::countSamplers(GLuint program)
{
    QOpenGLFunctions_4_5_Compatibility* f = functions();
    for (int s = 0; s < StageCount; ++s) {
        GLint limit = 0;
        f->glGetIntegerv(kUnitLimits[s], &limit);
        m_limits[size_t(s)] = limit;
    }
    GLint uniforms = 0;
    f->glGetProgramInterfaceiv(program, GL_UNIFORM, GL_ACTIVE_RESOURCES, &uniforms);
    for (GLint i = 0; i < uniforms; ++i) {
        // The values come back in the order of the properties: the type at 0, the array size at 1,
        // and at 2 + s whether stage s references the uniform.
        GLenum properties[2 + StageCount] = {GL_TYPE, GL_ARRAY_SIZE};
        std::copy(std::begin(kReferencedBy), std::end(kReferencedBy), properties + 2);
        GLint values[2 + StageCount] = {};
        f->glGetProgramResourceiv(program, GL_UNIFORM, GLuint(i), 2 + StageCount, properties, 2 + StageCount, nullptr,
                                  values);
        if (!isSamplerType(GLenum(values[0])))
            continue;
        const int count = std::max(1, values[1]);
        for (int s = 0; s < StageCount; ++s)
            if (values[2 + s])
                m_samplers[size_t(s)] += count;
    }
}
