// Unit tests speak Russian unless they choose otherwise, whatever the machine's locale.
import { beforeEach } from "vitest";
import { languageState } from "../i18n/language";

beforeEach(() => languageState.setPreference("ru"));
