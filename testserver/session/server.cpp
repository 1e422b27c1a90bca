// Placeholder: the Server class lands with the session layer.
