// Keeps the support library non-empty while no area contributes to it.
