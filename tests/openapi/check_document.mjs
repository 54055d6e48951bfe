// Validates an OpenAPI document with a standard validator (the official
// OpenAPI JSON schemas, including the 3.1 schema dialect) and requires 3.1.
import { Validator } from "@seriousme/openapi-schema-validator";
import { argv, exit } from "node:process";

const validator = new Validator();
const result = await validator.validate(argv[2]);
if (!result.valid) {
  console.error(JSON.stringify(result.errors, null, 2));
  exit(1);
}
if (validator.version !== "3.1") {
  console.error(`expected an OpenAPI 3.1 document, found ${validator.version}`);
  exit(1);
}
console.log(`${argv[2]}: a valid OpenAPI ${validator.version} document`);
