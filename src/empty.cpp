// Keeps a library non-empty while its area has no sources.
