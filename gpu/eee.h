#pragma once

// The backend's own exception: one pointer to the 8-hex-digit code of the
// place that raised it. Layout functions, launchers and constant uploads throw
// it; the slot that called them returns the code as its error text.
class EEE {
public:
    explicit EEE(const char* code) noexcept : code_(code) {}
    const char* code() const noexcept { return code_; }

private:
    const char* code_;
};
