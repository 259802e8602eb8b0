// One point per span of a bridge (the draw is the bridge): the span's ends in the bridge's frame, metres above the
// ground under the bridge's position.
out BridgeSpan BRIDGE_SPAN_BLOCK vOut;

void main()
{
    DataBlock r = bridgeRecords[gl_DrawIDARB];
    Tile tile = tiles[r.tileIndex];
    vec3 ground = getPositionInTile(tile, r.uv);
    float groundMetres = float(length(tile.origin + dvec3(ground)) - 1.0) * camera.unitsToMeters;
    vec3 p0 = bridgeVertices[r.contourOffset].xyz, p1 = bridgeVertices[r.contourOffset + 1].xyz;
    p0.z -= groundMetres;
    p1.z -= groundMetres;
    float h = 0.5 * (p0.z + p1.z);
    vec2 d = normalize(p1.xy - p0.xy);
    float step = r.territoryIndex < bridgeTypeCount ? bridgeSettings[r.territoryIndex].step : 20.0;
    int k = gl_VertexID;
    vec3 a = vec3(p0.xy + d * (r.endSpanLength + float(k - 1) * step), h);
    vec3 b = vec3(p0.xy + d * (r.endSpanLength + float(k) * step), h);
    if (k == 0)
        a = p0;
    if (k == r.spanNum - 1)
        b = p1;
    vOut.start = a;
    vOut.end = b;
    vOut.bridge = gl_DrawIDARB;
    vOut.span = k;
    gl_Position = vec4(0.0, 0.0, 0.0, 1.0);
}
