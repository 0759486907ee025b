from tramsel.exchange_profile.c_tradehours import PROFILE_DEFAULT as PROFILE_DEFAULT

__test__: dict[str, object]
