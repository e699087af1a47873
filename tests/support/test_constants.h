// The values many tests share: the emulator's defaults as the tests expect
// them. They are written out here, not read from the emulator, so that a
// changed default shows as a failing test rather than passing unseen.
#pragma once

namespace ziduve::test {

// The emergency activation code every emulated device takes.
inline constexpr const char *EMERGENCY_CODE = "12345678";
// The taxpayer the emulated device is activated for.
inline constexpr const char *TAXPAYER_CNPJ = "11222333000181";
// The software house of the example documents (examples/cfe-*.xml).
inline constexpr const char *SOFTWARE_HOUSE_CNPJ = "16716114000172";
// The emulated device's serial number (9 digits).
inline constexpr const char *DEVICE_SERIAL = "900004019";

}  // namespace ziduve::test
