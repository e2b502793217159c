-- The nine defaults of the outbox tables. PostgreSQL keeps no named default constraints:
-- a column that has no default gets one, a column that has any default keeps it.

-- @ DF_Outbox_Low_Auto_Send_Number_Try
DO $$ BEGIN
  IF (SELECT column_default FROM information_schema.columns
      WHERE table_schema = current_schema() AND table_name = 'outbox_low_auto'
        AND column_name = 'send_number_try') IS NULL THEN
    ALTER TABLE Outbox_Low_Auto ALTER COLUMN Send_Number_Try SET DEFAULT 0;
  END IF;
END $$

-- @ DF_Outbox_Low_Auto_Auto_Send
DO $$ BEGIN
  IF (SELECT column_default FROM information_schema.columns
      WHERE table_schema = current_schema() AND table_name = 'outbox_low_auto'
        AND column_name = 'auto_send') IS NULL THEN
    ALTER TABLE Outbox_Low_Auto ALTER COLUMN Auto_Send SET DEFAULT 1;
  END IF;
END $$

-- @ DF_Outbox_Low_Auto_ServiceLine
DO $$ BEGIN
  IF (SELECT column_default FROM information_schema.columns
      WHERE table_schema = current_schema() AND table_name = 'outbox_low_auto'
        AND column_name = 'serviceline') IS NULL THEN
    ALTER TABLE Outbox_Low_Auto ALTER COLUMN ServiceLine SET DEFAULT 1;
  END IF;
END $$

-- @ DF_Outbox_Normal_Auto_Send_Number_Try
DO $$ BEGIN
  IF (SELECT column_default FROM information_schema.columns
      WHERE table_schema = current_schema() AND table_name = 'outbox_normal_auto'
        AND column_name = 'send_number_try') IS NULL THEN
    ALTER TABLE Outbox_Normal_Auto ALTER COLUMN Send_Number_Try SET DEFAULT 0;
  END IF;
END $$

-- @ DF_Outbox_Normal_Auto_Auto_Send
DO $$ BEGIN
  IF (SELECT column_default FROM information_schema.columns
      WHERE table_schema = current_schema() AND table_name = 'outbox_normal_auto'
        AND column_name = 'auto_send') IS NULL THEN
    ALTER TABLE Outbox_Normal_Auto ALTER COLUMN Auto_Send SET DEFAULT 1;
  END IF;
END $$

-- @ DF_Outbox_Normal_Auto_ServiceLine
DO $$ BEGIN
  IF (SELECT column_default FROM information_schema.columns
      WHERE table_schema = current_schema() AND table_name = 'outbox_normal_auto'
        AND column_name = 'serviceline') IS NULL THEN
    ALTER TABLE Outbox_Normal_Auto ALTER COLUMN ServiceLine SET DEFAULT 1;
  END IF;
END $$

-- @ DF_Outbox_High_Auto_Send_Number_Try
DO $$ BEGIN
  IF (SELECT column_default FROM information_schema.columns
      WHERE table_schema = current_schema() AND table_name = 'outbox_high_auto'
        AND column_name = 'send_number_try') IS NULL THEN
    ALTER TABLE Outbox_High_Auto ALTER COLUMN Send_Number_Try SET DEFAULT 0;
  END IF;
END $$

-- @ DF_Outbox_High_Auto_Auto_Send
DO $$ BEGIN
  IF (SELECT column_default FROM information_schema.columns
      WHERE table_schema = current_schema() AND table_name = 'outbox_high_auto'
        AND column_name = 'auto_send') IS NULL THEN
    ALTER TABLE Outbox_High_Auto ALTER COLUMN Auto_Send SET DEFAULT 1;
  END IF;
END $$

-- @ DF_Outbox_High_Auto_ServiceLine
DO $$ BEGIN
  IF (SELECT column_default FROM information_schema.columns
      WHERE table_schema = current_schema() AND table_name = 'outbox_high_auto'
        AND column_name = 'serviceline') IS NULL THEN
    ALTER TABLE Outbox_High_Auto ALTER COLUMN ServiceLine SET DEFAULT 1;
  END IF;
END $$
