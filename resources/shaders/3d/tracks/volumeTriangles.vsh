// A volume's triangles, lit by the sun: diffuse = clamp(sqrt(max(n . sun, 0) + 0.1), 0, 1).
layout(std430, binding = 25) readonly buffer FigureNormals
{
    dvec4 figureNormals[];
};
out float vDiffuse;

void main()
{
    gl_Position = figureClip(figurePositions[gl_VertexID].xyz);
    vec3 n = vec3(dmat3(toCamera) * figureNormals[gl_VertexID].xyz);
    float l = length(n);
    n = l > 0.0 ? n / l : vec3(0.0);
    vDiffuse = clamp(sqrt(max(dot(n, camera.sunDirection.xyz), 0.0) + 0.1), 0.0, 1.0);
}
