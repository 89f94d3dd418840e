// Stands in for a library or test binary that has no sources yet.
