// Shared-library entry of PelmoraQRF: the exports live in the capture-file core.
