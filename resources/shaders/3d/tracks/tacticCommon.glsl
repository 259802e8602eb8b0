// Shared declarations of the tactical-figure programs (after deferred_header.glsl): figure positions as four
// doubles (geocentric, Earth radii), the world-to-camera matrix and the figure colour.

#define FIGURE_EARTH_RADIUS_METERS 6371000.0
#define FIGURE_SEGMENT_METERS 50000.0

layout(std430, binding = 24) readonly buffer FigurePositions
{
    dvec4 figurePositions[];
};

layout(location = 10) uniform dmat4 toCamera;
uniform vec4 color;

vec4 figureClip(dvec3 p)
{
    vec4 cameraPosition = vec4(toCamera * dvec4(p, 1.0));
    return camera.projectionMatrixUnjittered * cameraPosition;
}

// Length in metres of the arc between two points, at the larger of their radii.
float figureArcMeters(dvec3 p0, dvec3 p1)
{
    double l0 = length(p0);
    double l1 = length(p1);
    if (l0 <= 0.0 || l1 <= 0.0)
        return 0.0;
    dvec3 n0 = p0 / l0;
    dvec3 n1 = p1 / l1;
    float s = float(length(cross(n0, n1)));
    float c = float(dot(n0, n1));
    return float(max(l0, l1)) * atan(s, c) * FIGURE_EARTH_RADIUS_METERS;
}

// The point at u along the edge p0 p1, bent along the sphere.
dvec3 figureEdgePoint(dvec3 p0, dvec3 p1, double u)
{
    dvec3 direction = normalize(mix(normalize(p0), normalize(p1), u));
    return direction * mix(length(p0), length(p1), u);
}
